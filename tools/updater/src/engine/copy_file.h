#pragma once

#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "engine/io.h"

namespace updater {

// Copies the content of `source` to `target`, the one way the engine writes
// a file. It never writes into an existing target: the target is moved
// aside to its ".old" name first (swapOutExisting), then created afresh,
// retrying the creation against locks that outlive a process. Missing
// parents of the target are created. Only the content is carried over; on
// Linux the target also gets the source's executable bits. The first
// failure is returned; the source is never changed.
Status copyFile(const std::string& source, const std::string& target, Logger& logger, const EngineIo& io = {});

}  // namespace updater
