#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace updater {

// Starts the application the way the updater always does: the program alone
// on its command line (no arguments), the given working directory, the
// updater's environment, standard input, output and error on the null
// device; not waited for, and it goes on running after the updater has
// ended. Returns the new process's id, or the system's start error unchanged.
Expected<std::int64_t> startApplication(const std::string& program, const std::string& workDir);

}  // namespace updater
