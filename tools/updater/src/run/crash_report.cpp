/*
 * Reports a panic and ends the process. arm() installs the platform's fatal handler with the same
 * temp and log locations that report() uses. report() runs the registered cleanups, takes a stack
 * trace, writes it to standard error, a panic file and the application log, then waits for ENTER
 * and exits with status 1.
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
#include "platform/file.h"
#include "platform/process.h"
#include "platform/stack_trace.h"
#include "run/logging.h"

namespace updater {

CrashReporter::CrashReporter(Settings settings, CleanupRegistry& cleanups)
    : settings_(std::move(settings)), cleanups_(cleanups) {
  // Only hooks the caller left empty get the real implementation.
  if (!settings_.stackTrace) settings_.stackTrace = platform::currentStackTrace;
  if (!settings_.waitForEnter) settings_.waitForEnter = [] { (void)platform::readStdinLine(); };
}

std::string CrashReporter::appLogDir() const { return paths::join({settings_.appData, "Kaldo", "logs"}); }

std::string CrashReporter::appLogFile() const { return paths::join({appLogDir(), "updater.log"}); }

void CrashReporter::arm() {
  platform::installFatalHandler({settings_.tempDir, appLogDir(), appLogFile(), true});
}

std::string CrashReporter::describe(const std::exception& e) {
  // The exception's type tells a developer more than most what() texts.
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle allocates with malloc, hence std::free. For a std::runtime_error,
  // "St13runtime_error" becomes "std::runtime_error"; if demangling fails, the mangled name is
  // shown.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return fmt::format("{}: {}", status == 0 && name ? name.get() : mangled, e.what());
}

void CrashReporter::report(std::string_view description) {
  // Cleanups come first because the wait for ENTER below can last indefinitely, and what they
  // release should not stay held meanwhile.
  cleanups_.runAll();
  const std::string trace = settings_.stackTrace();
  platform::writeStderr(
      fmt::format("\n\n=== UPDATER PANIC ===\nPanic recovered: {}\nStack trace:\n{}", description, trace));

  const platform::CivilTime now = settings_.clock();
  const std::string text =
      fmt::format("\n\n=== UPDATER PANIC ===\nTime: {}\nPanic: {}\nStack:\n{}", rfc3339(now), description, trace);

  // The name has a resolution of one second, so two panics within the same second share a file.
  const std::string crashFile =
      paths::join({settings_.tempDir, fmt::format("kaldo_updater_panic_{}.log", platform::toUnixSeconds(now))});
  // Both files are best effort: one that cannot be opened is skipped without a message, and the
  // report goes on.
  if (auto file = platform::AppendFile::open(crashFile, platform::AppendFile::Links::NoFollow); file) {
    (void)file->write(text);
    file->close();
    platform::writeStderr(fmt::format("\nPanic details saved to: {}\n", crashFile));
  }

  if (platform::createDirectories(appLogDir())) {
    if (auto file = platform::AppendFile::open(appLogFile()); file) {
      (void)file->write(text);
      file->close();
      platform::writeStderr(fmt::format("Panic details also saved to: {}\n", appLogFile()));
    }
  }

  platform::writeStderr("\nPress ENTER to exit...");
  settings_.waitForEnter();
  platform::exitProcess(1);
}

}  // namespace updater
