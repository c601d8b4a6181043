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
// with their content, service files), since no backup could bring those
// back. Whatever resists removal stays; the copy-back moves such a file
// aside when the backup holds one of the same name.
//
// Fails when the install directory cannot be listed (then nothing is
// touched) or with copyTree's error.
Status rollback(const std::string& installDirectory, const std::string& backupDirectory, Logger& logger,
                const EngineIo& io = {});

// Refuses, before a restore, an install directory that is plainly no
// installation of the backup: it holds something the restore would remove,
// yet none of those top-level names is one of the backup's (a mistyped
// --install-dir naming a home folder, or a Downloads folder that holds the
// updater too). An empty folder, one that does not
// exist, one that holds only what a restore spares, and an install that
// lost KALDO.exe but kept another file or folder of the backup all pass.
// Names compare by the system's rule (letter case ignored on Windows).
Status checkRestoreTarget(const std::string& installDirectory, const std::string& backupDirectory,
                          const EngineIo& io = {});

}  // namespace updater
