// A program of the Windows build that is stripped like Updater.exe, its
// names in trace_probe.exe.debug beside it, for tests of the traces and the
// addresses that remain resolvable:
//
//   trace_probe.exe
//
// It throws from a named function, catches the exception and prints the
// trace of that throw as a crash report shows it, one frame a line; the
// first frame is the throw below (marked for the tests that look its line up).
#include <stdexcept>

#include "platform/console.h"
#include "platform/stack_trace.h"

namespace updater::trace_probe {
[[gnu::noinline]] int throwFromTheProbe(int depth) {
  if (depth > 0) throw std::runtime_error("thrown on purpose");  // the probe's throw
  return depth;
}
}  // namespace updater::trace_probe

int main(int argc, char**) {
  using namespace updater;
  try {
    // The argument count keeps the compiler from seeing that it throws.
    return trace_probe::throwFromTheProbe(argc);
  } catch (const std::exception& e) {
    const auto trace = platform::lastThrowStackTrace(dynamic_cast<const void*>(&e));
    if (!trace) {
      platform::writeStderr("no trace of the throw\n");
      return 1;
    }
    platform::writeStdout(*trace);
    return 0;
  }
}
