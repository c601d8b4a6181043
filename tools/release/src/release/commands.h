#pragma once

#include <string>
#include <vector>

#include "release/command_io.h"

namespace updater::release {

// Runs kaldo-release with its arguments (the program path first): the
// command they name, or the usage. Returns the exit status: 0 done, 1
// refused or failed (one line on standard error beginning "kaldo-release: "),
// 2 a usage error (the line and the usage text).
int runRelease(const std::vector<std::string>& args, CommandIo& io);

}  // namespace updater::release
