#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "process/kernel.h"

namespace updater {

// The machine-wide object whose existence is the updater's lock.
inline constexpr std::string_view kUpdaterMutexName = "Global\\KaldoUpdater";

// Takes the single-instance lock: creates the named object, without waiting
// and without a log line. Returns the release operation and the outcome.
//
// The release is always present and meant to run once: after a success it
// closes the handle, which ends the lock; after a failure, and on any later
// call (also through a copy), it does nothing. Failures: "CreateMutexW: "
// with the system's text when no handle came back, and "another updater
// instance is already running" when the object existed already; the handle
// of that case stays open until the process ends, as a refused updater
// keeps the object in existence while it runs.
//
// The release uses `kernel`, which must outlive it.
std::pair<std::function<void()>, Status> acquireUpdaterMutex(Kernel& kernel = systemKernel());

}  // namespace updater
