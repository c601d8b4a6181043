#pragma once

#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "engine/io.h"

namespace updater {

// Returns the install directory to the state of a backup: removes what it
// holds, then copies the backup back in with copyTree. Spared from the
// removal are the updater's own Updater.exe (any letter case, top level)
// and, at every depth, what the backup copy leaves out (service directories
// with their content, service files, links and junctions, special files),
// since no backup could bring those back. Whatever resists removal stays;
// the copy-back moves such a file aside when the backup holds one of the
// same name.
//
// Fails when the install directory cannot be listed, or when the copy-back
// would write through one of its links (refuseWritesThroughLinks); then
// nothing is touched. Otherwise fails with copyTree's error.
Status rollback(const std::string& installDirectory, const std::string& backupDirectory, Logger& logger,
                const EngineIo& io = {});

// Refuses, before a restore, an install directory that is plainly no
// installation of the backup, naming the first few entries the restore
// would delete: one that holds something the restore would remove, yet
// neither KALDO.exe nor the release record, and whose removed top-level
// names are mostly not the backup's (a mistyped --install-dir naming a home
// folder that holds a readme.txt beside the user's documents, or a
// Downloads folder that holds the updater too). An empty folder, one that
// does not exist, one that holds only what a restore spares, and an
// install that lost KALDO.exe but kept most of its top-level names pass.
// Names compare by the system's rule (letter case ignored on Windows).
Status checkRestoreTarget(const std::string& installDirectory, const std::string& backupDirectory,
                          const EngineIo& io = {});

}  // namespace updater
