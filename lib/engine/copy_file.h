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
// Linux the target also gets the source's executable bits. The target is
// flushed (FileSystem::flush) before it is closed; the caller makes the
// files it wrote durable with flushVolume. The first failure is returned;
// the source is never changed.
Status copyFile(const std::string& source, const std::string& target, Logger& logger, const EngineIo& io = {});

// copyFile for the tree copies, which create each directory before the files
// in it: the same, without asking the system again for the parent directory
// (a lookup per file, a tenth of the time a small file takes to copy).
Status copyFileIntoExistingDirectory(const std::string& source, const std::string& target, Logger& logger,
                                     const EngineIo& io = {});

}  // namespace updater
