#pragma once

#include <chrono>
#include <cstdint>

#include "base/error.h"
#include "base/logger.h"
#include "process/kernel.h"

namespace updater {

// Waits until the process `pid` has ended, checking its handle in 500 ms
// steps and logging "Still waiting for PID <pid> (timeout in <left>)..."
// every 5 s. A process that cannot be opened counts as ended. Fails with
// "timeout waiting for pid <pid>" (ErrorKind::Timeout) when the timeout
// passes first; a timeout of zero or less fails at once once the process
// could be opened.
Status waitForProcess(std::int64_t pid, std::chrono::nanoseconds timeout, Logger& logger,
                      const ProcessIo& io = {});

// True when the process `pid` has ended, or cannot be opened, which counts
// as ended here as well.
bool processHasEnded(std::int64_t pid, const ProcessIo& io = {});

}  // namespace updater
