#pragma once

#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "engine/io.h"
#include "platform/file_system.h"

namespace updater {

// Installs a downloaded, verified archive into the install directory under
// the single-instance lock: every running KALDO.exe ended, a backup first
// when there is an installation already (and a rollback from it when the
// copy fails), extraction into a fresh staging directory, validation, the
// copy, and the application started unless `startApplication` is false.
// `archive` is the handle its digest was read through, which the caller
// keeps open: the extraction reads it alone, never the archive's path.
// Never ends the process: every failure comes back as the user's message,
// with the staging directory removed and the lock released.
Status applyBootstrapPackage(const std::string& installDir, platform::File& archive, bool existingInstall,
                             bool startApplication, Logger& logger, const EngineIo& io = {});

}  // namespace updater
