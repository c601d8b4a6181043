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

}  // namespace updater
