/*
 * Crashes a child process with the handler installed, then lets the parent look for the report in
 * three places: standard error, a crash file in the sandbox root and the application log. A second
 * test drives the report's text formatter directly with fixed inputs and compares exact strings.
 */
#include <gtest/gtest.h>

#include <csignal>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/paths.h"
#include "platform/fatal_handler.h"
#include "platform/fatal_report.h"
#include "platform/file.h"
#include "support/sandbox.h"

namespace updater {
namespace {

using testing::readText;

// RaiseException is called with a continuable exception and raise returns if a handler does, so
// abort keeps the noreturn promise. Its exit would not be code 1, so the death test would fail.
[[noreturn]] void crashNow() {
#ifdef _WIN32
  RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
#else
  std::raise(SIGSEGV);
#endif
  std::abort();
}

TEST(PlatformFatalHandlerDeathTest, CrashWritesReportToStandardErrorAndBothFiles) {
  testing::Sandbox box("UPDATER_TEST_FATAL_SANDBOX");
  const std::string appLogDir = box.path({"appdata", "Kaldo", "logs"});
  const std::string appLogFile = paths::join({appLogDir, "updater.log"});
  const platform::FatalReportSetup setup{box.root(), appLogDir, appLogFile, false};

  EXPECT_EXIT(
      {
        platform::installFatalHandler(setup);
        crashNow();
      },
      ::testing::ExitedWithCode(1), "Panic details also saved to: .*updater.log");

  // The handler ran in the child, so the parent finds the crash file by its prefix.
  std::string crashFile;
  for (const auto& name : testing::listDir(box.root())) {
    if (name.rfind("kaldo_updater_panic_", 0) == 0) crashFile = paths::join({box.root(), name});
  }
  ASSERT_FALSE(crashFile.empty()) << "no crash file in the temporary folder";
  for (const std::string& file : {crashFile, appLogFile}) {
    const std::string text = readText(file);
    EXPECT_EQ(text.rfind("\n\n=== UPDATER PANIC ===\nTime: ", 0), 0u) << text;
#ifdef _WIN32
    EXPECT_NE(text.find("\nPanic: exception 0xc0000005 (access violation)"), std::string::npos) << text;
#else
    EXPECT_NE(text.find("\nPanic: fatal signal SIGSEGV"), std::string::npos) << text;
#endif
    EXPECT_NE(text.find("\nStack:\n"), std::string::npos) << text;
  }
}

TEST(PlatformFatalReport, FixedTextFormatsRfc3339AndNumbers) {
  // The offset is in seconds: -19800 is five and a half hours, which takes instant 0 back to 18:30
  // on the day before.
  const struct {
    std::int64_t unix;
    long offset;
    const char* want;
  } cases[] = {
      {1791098878, 3 * 3600, "2026-10-04T10:27:58+03:00"},
      {1791098878, 0, "2026-10-04T07:27:58Z"},
      {0, -5 * 3600 - 30 * 60, "1969-12-31T18:30:00-05:30"},
      {951868799, 0, "2000-02-29T23:59:59Z"},
      {1767335645, -(3 * 3600 + 30 * 60), "2026-01-02T03:04:05-03:30"},
  };
  for (const auto& c : cases) {
    platform::fatal::FixedText t;
    t.rfc3339(c.unix, c.offset);
    EXPECT_EQ(std::string(t.data(), t.size()), c.want);
  }
  platform::fatal::FixedText n;
  n.number(-42), n.add(" "), n.number(7, 3), n.add(" "), n.hex(0xc0000005);
  EXPECT_EQ(std::string(n.data(), n.size()), "-42 007 0xc0000005");
}

}  // namespace
}  // namespace updater
