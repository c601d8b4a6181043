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

// Refuses a copy of the tree at `source` over `target` that would write
// through a link, junction or special file of `target`: a folder of the
// source whose place in the target is a link (the copy would land in the
// folder it leads to, outside the target), or a file whose place is one.
// The error names the first such entry. Links below a place the source does
// not write to are the target's own and stay as they are. applyUpdate and
// rollback check this before they change anything.
Status refuseWritesThroughLinks(const std::string& source, const std::string& target, const EngineIo& io = {});

}  // namespace updater
