#pragma once

#include <chrono>
#include <string_view>

#include "base/logger.h"
#include "process/kernel.h"

namespace updater {

// Terminates (exit code 1) every process whose image name equals `imageName`
// without regard to letter case, then polls every 300 ms until none is
// listed any more or `drainTimeout` has passed, so that the system has let
// go of their files before any is replaced. Reports by log lines only: the
// caller goes on whatever happened.
void forceTerminateByName(std::string_view imageName, std::chrono::nanoseconds drainTimeout, Logger& logger,
                          const ProcessIo& io = {});

}  // namespace updater
