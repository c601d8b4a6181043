#pragma once

#include <cstdint>

// Other processes as the tests see them, through the system's kernel calls.
namespace updater::testing {

// Ends a process (TerminateProcess with exit code 1, SIGKILL on Linux);
// false when it could not be opened.
bool terminatePid(std::int64_t pid);
// True while the process runs.
bool processRunning(std::int64_t pid);

}  // namespace updater::testing
