#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/clock.h"

// How the Linux stand-in of the process snapshot names a process from what
// /proc shows of it.
namespace updater::posix {

// The kernel cuts a process's comm to this many bytes.
inline constexpr std::size_t kCommLength = 15;

// One look at /proc/<pid>. cmdline and exe are read only when comm is cut;
// otherwise they stay empty.
struct ProcReading {
  std::string comm;     // without its line feed
  std::string cmdline;  // the arguments, each ended by a NUL
  std::string exe;      // the executable's link, without " (deleted)"; empty when it cannot be read
  bool kernelThread = false;
};

// The file name of the program the process was started from, as a Windows
// snapshot names it. comm has it (the script's name for a script), whole
// when shorter than 15 bytes. A longer name is cut there, and the whole one
// is the argv element or the executable's link whose base name begins with
// comm. argv comes first: it keeps the name the process was started under
// when its file has been renamed since, while the link follows the rename. A
// script's path is argv[1], or argv[2] behind an option for its interpreter.
//
// Nothing when the look came too early to tell: an exec has set comm already
// but not yet the arguments (cmdline is empty), and for a script the link is
// its interpreter's. The process then needs another look. A kernel thread
// has no arguments ever and keeps its comm.
std::optional<std::string> listedName(const ProcReading& reading);

// How long imageName looks again at a process whose exec is under way, and
// the pause between the looks.
inline constexpr std::chrono::milliseconds kExecPatience{200};
inline constexpr std::chrono::milliseconds kExecRecheck{2};

// The name a snapshot lists the process under, from `look` (nothing when the
// process is gone or has ended). A process caught in its exec is looked at
// again for up to kExecPatience; after that its comm stands.
std::optional<std::string> imageName(const std::function<std::optional<ProcReading>()>& look,
                                     platform::Clock& clock);

}  // namespace updater::posix
