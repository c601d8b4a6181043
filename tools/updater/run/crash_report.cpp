/*
 * Turns an exception that escapes the guarded body into a written report and ends the process. The
 * stack trace is taken first, then the held resources are given back, and only then does the
 * shared fatal-report writer run, fed through a set of callbacks. Arming installs the platform's
 * handler with the same folders and log file, so both routes report to the same places.
 */
#include "run/crash_report.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "base/paths.h"
#include "platform/console.h"
#include "platform/fatal_handler.h"
#include "platform/fatal_report.h"
#include "platform/process.h"
#include "platform/stack_trace.h"

namespace updater {

// The registry is kept by reference and must outlive the reporter.
CrashReporter::CrashReporter(Settings settings, CleanupRegistry& cleanups)
    : settings_(std::move(settings)), cleanups_(cleanups) {
  // Filled in here so that report can call it unchecked; an empty stackTrace is left empty,
  // because that is what selects the platform's traces.
  if (!settings_.waitForEnter) settings_.waitForEnter = platform::skipStdinLine;
}

std::string CrashReporter::appLogDir() const { return paths::join({settings_.appData, "Kaldo", "logs"}); }

std::string CrashReporter::appLogFile() const { return paths::join({appLogDir(), "updater.log"}); }

void CrashReporter::arm() {
  platform::installFatalHandler({settings_.tempDir, appLogDir(), appLogFile(), true});
}

std::string CrashReporter::describe(const std::exception& e) {
  // The exception's type tells a developer more than most what() texts.
  const char* mangled = typeid(e).name();
  // A nonzero status or a null result falls back to the mangled name. The demangled buffer comes
  // from malloc, hence std::free. A std::runtime_error holding "disk full" gives
  // "std::runtime_error: disk full".
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return fmt::format("{}: {}", status == 0 && name ? name.get() : mangled, e.what());
}

void CrashReporter::report(std::string_view description, const void* thrown) {
  // Before the clean-up, whose own failures would replace the last throw.
  std::string frames;
  if (settings_.stackTrace) {
    frames = settings_.stackTrace();
  } else if (auto atThrow = platform::lastThrowStackTrace(thrown)) {
    frames = std::move(*atThrow);
  } else {
    frames = platform::currentStackTrace();
  }
  // Done before the wait for Enter, which can last as long as the person likes, so nothing
  // registered stays held meanwhile.
  cleanups_.runAll();

  // The same sequence as after a fatal signal; what differs here is the
  // trace, the clock and the wait, and standard error may be a console that
  // wants UTF-16.
  struct Context {
    std::string trace;
    // The clock is read once, so every use of the time in this report agrees.
    platform::CivilTime now;
    const std::function<void()>& waitForEnter;
  } context{std::move(frames), settings_.clock(), settings_.waitForEnter};
  platform::fatal::Primitives os = platform::fatal::systemPrimitives();
  // The callbacks capture nothing and reach their data through this pointer; the context lives on
  // this stack until writeReport returns.
  os.context = &context;
  os.writeStderr = [](void*, const char* s, std::size_t n) { platform::writeStderr(std::string_view(s, n)); };
  os.writeTrace = [](void* ctx, void* file) {
    const std::string& trace = static_cast<Context*>(ctx)->trace;
    // A null file stands for standard error; otherwise the trace goes to the file handed in.
    if (file == nullptr) {
      platform::writeStderr(trace);
    } else {
      platform::fatal::systemPrimitives().writeFile(nullptr, file, trace.data(), trace.size());
    }
  };
  os.now = [](void* ctx, std::int64_t& unixSeconds, long& utcOffsetSeconds) {
    const platform::CivilTime& now = static_cast<Context*>(ctx)->now;
    unixSeconds = platform::toUnixSeconds(now);
    utcOffsetSeconds = now.utcOffsetSeconds;
  };
  os.waitForEnter = [](void* ctx) { static_cast<Context*>(ctx)->waitForEnter(); };

  platform::fatal::writeReport(platform::fatal::prepare({settings_.tempDir, appLogDir(), appLogFile(), true}), os,
                               description);
  // Control must not come back: the catch branches of guard return no value after calling report.
  platform::exitProcess(1);
}

}  // namespace updater
