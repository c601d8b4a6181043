#pragma once

#include <string>
#include <vector>

#include "release/command_io.h"

namespace updater::release {

// kaldo-release plan --manifest <url or path> --installed <folder> [--json]:
// what an update of that installed folder to the manifest's release
// downloads by its chunk index: the files unchanged, changed and new, the
// chunks found in the folder and fetched, the bytes and requests, against
// the whole archive. Returns the exit status.
int runPlan(const std::vector<std::string>& args, CommandIo& io);

std::string planUsage();

}  // namespace updater::release
