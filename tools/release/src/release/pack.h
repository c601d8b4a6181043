#pragma once

#include <string>
#include <vector>

#include "release/command_io.h"

namespace updater::release {

// kaldo-release pack: the release archive and its manifest from a release
// folder, `args` being what follows the command's name. Everything is
// checked before anything is written; the two files are written under
// temporary names in the output folder and renamed into place at the end,
// and a failure leaves nothing of them behind. Returns the exit status.
int runPack(const std::vector<std::string>& args, CommandIo& io);

// The usage text of pack.
std::string packUsage();

}  // namespace updater::release
