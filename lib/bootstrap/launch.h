#pragma once

#include <string>

#include "base/error.h"
#include "base/logger.h"

namespace updater {

// Starts the installed application (startApplication) and logs
// "Started <path> (PID: <id>)"; a start error comes back unchanged, with
// nothing logged.
Status launchExe(const std::string& path, const std::string& workDir, Logger& logger);

}  // namespace updater
