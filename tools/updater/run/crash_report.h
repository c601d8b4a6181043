#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "run/cleanup.h"

namespace updater {

// The report of an unexpected internal failure: on standard error, in
// "kaldo_updater_panic_<unix>.log" in the temporary folder and in
// %APPDATA%\Kaldo\logs\updater.log; then the Enter prompt and status 1.
class CrashReporter {
 public:
  struct Settings {
    std::string tempDir;
    std::string appData;  // the APPDATA value; empty: paths relative to the current folder
    std::function<platform::CivilTime()> clock = platform::localNow;
    // Default: the frames where the escaping exception was thrown, else the
    // platform's trace of this thread where it was caught.
    std::function<std::string()> stackTrace = {};
    std::function<void()> waitForEnter = {};       // default: read a line of standard input
  };

  CrashReporter(Settings settings, CleanupRegistry& cleanups);

  // From here on, fatal signals (Linux) and unhandled SEH exceptions
  // (Windows) produce the report too, as far as that is safe there.
  void arm();

  // Runs the body; an exception that escapes it produces the report.
  template <typename Body>
  int guard(Body&& body) {
    try {
      return body();
    } catch (const std::exception& e) {
      // The most derived object: the address the throw recorded.
      report(describe(e), dynamic_cast<const void*>(&e));
    } catch (...) {
      report("unknown exception", nullptr);
    }
  }

  // Gives back what the run holds, writes the report, waits for Enter and
  // ends the process with status 1. `thrown` is the exception object when
  // known, so that the trace of its own throw is shown.
  [[noreturn]] void report(std::string_view description, const void* thrown);

  // "%APPDATA%\Kaldo\logs" and the file in it.
  std::string appLogDir() const;
  std::string appLogFile() const;

 private:
  static std::string describe(const std::exception& e);

  Settings settings_;
  CleanupRegistry& cleanups_;
};

}  // namespace updater
