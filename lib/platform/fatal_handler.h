#pragma once

#include <string>

namespace updater::platform {

// Where a crash that cannot be caught as an exception (a fatal signal on
// Linux, an unhandled SEH exception on Windows) leaves its report. Everything
// is prepared when the handler is installed, because the handler itself may
// only make plain system calls.
struct FatalReportSetup {
  std::string tempDir;      // the crash file "kaldo_updater_panic_<unix>.log" goes here
  std::string appLogDir;    // created with its parents, receives appLogFile
  std::string appLogFile;
  bool waitForEnter = true; // prompt and read a line before ending with status 1
};

// Installs the handler for the rest of the process. It writes the report to
// standard error and both files, prompts for Enter and ends the process with
// status 1.
void installFatalHandler(const FatalReportSetup& setup);

}  // namespace updater::platform
