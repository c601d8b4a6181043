#include "process/wait_process.h"

#include <fmt/format.h>

#include "base/format.h"
#include "process/deadline.h"

namespace updater {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kWaitStepMs = 500;
constexpr std::chrono::nanoseconds kReportInterval = 5s;

// Closes the process handle on every way out of the wait.
class HandleGuard {
 public:
  HandleGuard(Kernel& kernel, Kernel::Handle handle) : kernel_(kernel), handle_(handle) {}
  ~HandleGuard() { kernel_.closeHandle(handle_); }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;

 private:
  Kernel& kernel_;
  Kernel::Handle handle_;
};

// d rounded to the nearest multiple of `unit`, halves away from zero (Go's
// Duration.Round), as the countdown shows the time left: "1m55s", never
// "1m54.5s".
std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  using std::chrono::nanoseconds;
  const auto lessThanHalf = [](nanoseconds x, nanoseconds y) {
    // In unsigned arithmetic, so that doubling a large remainder cannot overflow.
    return static_cast<std::uint64_t>(x.count()) + static_cast<std::uint64_t>(x.count()) <
           static_cast<std::uint64_t>(y.count());
  };
  nanoseconds r = d % unit;
  if (d < nanoseconds::zero()) {
    r = -r;
    if (lessThanHalf(r, unit)) return d + r;
    if (d >= nanoseconds::min() + (unit - r)) return d - unit + r;
    return nanoseconds::min();
  }
  if (lessThanHalf(r, unit)) return d - r;
  if (d <= nanoseconds::max() - (unit - r)) return d + unit - r;
  return nanoseconds::max();
}

}  // namespace

Status waitForProcess(std::int64_t pid, std::chrono::nanoseconds timeout, Logger& logger, const ProcessIo& io) {
  ULOG(logger, "Opening process handle for PID {}...", pid);
  // Process ids are 32-bit on Windows; the command line's wider number is cut to them.
  const auto opened = io.kernel.openProcess(Kernel::kSynchronize, static_cast<std::uint32_t>(pid));
  if (opened.handle == Kernel::kNoHandle) {
    ULOG(logger, "OpenProcess for PID {} failed (errno={}) \u2014 process already exited, proceeding with update", pid,
         io.kernel.errorText(opened.lastError));
    return {};
  }
  HandleGuard guard(io.kernel, opened.handle);

  const auto start = io.clock.now();
  const auto deadline = deadlineAfter(start, timeout);
  auto lastReport = start;
  for (;;) {
    if (io.clock.now() >= deadline) {
      return fail(Error(fmt::format("timeout waiting for pid {}", pid), ErrorKind::Timeout));
    }
    if (io.kernel.waitForSingleObject(opened.handle, kWaitStepMs) == Kernel::kWaitObject0) {
      ULOG(logger, "Process {} exited", pid);
      return {};
    }
    const auto now = io.clock.now();
    if (now - lastReport >= kReportInterval) {
      ULOG(logger, "Still waiting for PID {} (timeout in {})...", pid,
           goDuration(roundDuration(deadline - now, std::chrono::seconds(1))));
      lastReport = now;
    }
  }
}

bool processHasEnded(std::int64_t pid, const ProcessIo& io) {
  if (pid <= 0 || pid > static_cast<std::int64_t>(UINT32_MAX)) return true;
  const auto opened = io.kernel.openProcess(Kernel::kSynchronize, static_cast<std::uint32_t>(pid));
  if (opened.handle == Kernel::kNoHandle) return true;
  const HandleGuard close(io.kernel, opened.handle);
  return io.kernel.waitForSingleObject(opened.handle, 0) == Kernel::kWaitObject0;
}

}  // namespace updater
