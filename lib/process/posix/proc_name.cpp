/*
 * Finds the full image name of a process whose comm may be cut short: listedName judges one
 * reading, and imageName looks again until it gives a name, the process is gone or the deadline
 * passes.
 */
#include "process/posix/proc_name.h"

#include <algorithm>
#include <string_view>

#include "process/deadline.h"

namespace updater::posix {
namespace {

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string> listedName(const ProcReading& reading) {
  const std::string& comm = reading.comm;
  if (comm.size() < kCommLength) return comm;

  const std::string& cmdline = reading.cmdline;
  std::size_t start = 0;
  // A script's interpreter precedes it on the command line, so up to three arguments are tried:
  // comm "long-script-nam" matches the second of "/bin/sh", "/opt/long-script-name".
  for (int arg = 0; arg < 3 && start < cmdline.size(); ++arg) {
    const std::size_t end = std::min(cmdline.find('\0', start), cmdline.size());
    const std::string_view name = baseName(std::string_view(cmdline).substr(start, end - start));
    if (name.starts_with(comm)) return std::string(name);
    start = end + 1;
  }
  if (const std::string_view name = baseName(reading.exe); name.starts_with(comm)) return std::string(name);
  // No answer yet makes imageName look again; a kernel thread has no command line to wait for.
  if (cmdline.empty() && !reading.kernelThread) return std::nullopt;
  return comm;
}

std::optional<std::string> imageName(const std::function<std::optional<ProcReading>()>& look,
                                     platform::Clock& clock) {
  const auto deadline = deadlineAfter(clock.now(), kExecPatience);
  for (;;) {
    std::optional<ProcReading> reading = look();
    if (!reading) return std::nullopt;
    if (std::optional<std::string> name = listedName(*reading)) return name;
    if (clock.now() >= deadline) return std::move(reading->comm);
    clock.sleep(kExecRecheck);
  }
}

}  // namespace updater::posix
