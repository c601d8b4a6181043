#pragma once

#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "engine/io.h"

namespace updater {

// Installs a downloaded, verified archive into the install directory under
// the single-instance lock: every running KALDO.exe ended, a backup first
// when there is an installation already (and a rollback from it when the
// copy fails), extraction into a fresh staging directory, validation, the
// copy, and the application started unless `startApplication` is false.
// Never ends the process: every failure comes back as the user's message,
// with the staging directory removed and the lock released.
Status applyBootstrapPackage(const std::string& installDir, const std::string& archivePath, bool existingInstall,
                             bool startApplication, Logger& logger, const EngineIo& io = {});

}  // namespace updater
