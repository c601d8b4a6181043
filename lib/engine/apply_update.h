#pragma once

#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "engine/io.h"

namespace updater {

// Copies every directory and file of the staging directory over the install
// directory at the same relative path, each file through copyFile (the
// former file stays beside it under its ".old" name). Nothing is skipped and
// nothing of the install directory is deleted. Stops at the first failing
// entry and returns its error unchanged; what was applied so far stays.
// Success comes only once the applied files are on the disk (flushVolume).
Status applyUpdate(const std::string& stagingDirectory, const std::string& installDirectory, Logger& logger,
                   const EngineIo& io = {});

}  // namespace updater
