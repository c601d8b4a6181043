#include "process/terminate.h"

#include "platform/unicode.h"
#include "process/deadline.h"

namespace updater {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kExitCode = 1;
constexpr std::chrono::nanoseconds kPollInterval = 300ms;

// Walks a snapshot from its first entry; `visit` returns false to stop.
template <typename Visit>
void walkSnapshot(Kernel& kernel, Kernel::Handle snapshot, Visit visit) {
  // One record serves the whole walk, as the toolhelp calls expect.
  Kernel::ProcessEntry entry;
  for (bool more = kernel.firstProcess(snapshot, entry); more; more = kernel.nextProcess(snapshot, entry)) {
    if (!visit(entry)) return;
  }
}

}  // namespace

void forceTerminateByName(std::string_view imageName, std::chrono::nanoseconds drainTimeout, Logger& logger,
                          const ProcessIo& io) {
  Kernel& kernel = io.kernel;
  ULOG(logger, "=== FORCE-TERMINATE: scanning for residual '{}' processes ===", imageName);
  const auto snapshot = kernel.createProcessSnapshot();
  if (snapshot.handle == Kernel::kInvalidHandle) {
    ULOG(logger, "  WARNING: CreateToolhelp32Snapshot failed ({}) \u2014 skipping force-terminate",
         kernel.errorText(snapshot.lastError));
    return;
  }
  int sent = 0;
  walkSnapshot(kernel, snapshot.handle, [&](const Kernel::ProcessEntry& entry) {
    if (!platform::equalFold(entry.exeFile, imageName)) return true;
    ULOG(logger, "  Found residual PID {} ({}) \u2014 sending TerminateProcess", entry.processId, entry.exeFile);
    const auto process = kernel.openProcess(Kernel::kProcessTerminate, entry.processId);
    if (process.handle == Kernel::kNoHandle) {
      ULOG(logger, "  Could not open PID {} (may already be gone)", entry.processId);
      return true;
    }
    // A failed termination shows up below: the process stays listed.
    kernel.terminateProcess(process.handle, kExitCode);
    kernel.closeHandle(process.handle);
    ++sent;
    return true;
  });
  kernel.closeHandle(snapshot.handle);

  if (sent == 0) {
    ULOG(logger, "  No residual '{}' processes found \u2014 nothing to kill", imageName);
    return;
  }
  ULOG(logger, "  Sent TerminateProcess to {} residual process(es). Waiting for handle drain...", sent);

  // Terminated processes take a moment to disappear and let go of their
  // files; only looks from here on, it terminates nothing more.
  const auto deadline = deadlineAfter(io.clock.now(), drainTimeout);
  while (io.clock.now() < deadline) {
    io.clock.sleep(kPollInterval);
    const auto poll = kernel.createProcessSnapshot();
    if (poll.handle == Kernel::kInvalidHandle) break;
    bool listed = false;
    walkSnapshot(kernel, poll.handle, [&](const Kernel::ProcessEntry& entry) {
      listed = platform::equalFold(entry.exeFile, imageName);
      return !listed;
    });
    kernel.closeHandle(poll.handle);
    if (!listed) {
      ULOG(logger, "  All '{}' processes confirmed dead \u2014 proceeding", imageName);
      return;
    }
  }
  ULOG(logger, "  WARNING: timeout waiting for '{}' to disappear \u2014 proceeding anyway", imageName);
}

}  // namespace updater
