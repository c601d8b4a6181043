#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "base/paths.h"
#include "platform/console.h"
#include "platform/file.h"
#include "run/cleanup.h"
#include "run/crash_report.h"
#include "support/sandbox.h"

// Failures deep inside a run, with names the trace can show (external, so
// that the Linux build exports them).
namespace updater::crash_test {
[[gnu::noinline]] int failDeepInsideTheRun() { throw std::runtime_error("checksum mismatch"); }
[[gnu::noinline]] int readPastTheEnd() {
  std::vector<int> v(3);
  return v.at(7);
}
}  // namespace updater::crash_test

namespace updater {
namespace {

using testing::readText;

platform::CivilTime crashTime() { return {2026, 10, 4, 10, 27, 58, 500, 3 * 3600}; }

TEST(CrashCleanupRegistry, RunsNewestFirstOnceAndSkipsRemoved) {
  CleanupRegistry registry;
  std::string order;
  registry.add("staging", [&] { order += "s"; });
  const auto lock = registry.add("lock", [&] { order += "l"; });
  registry.add("throws", [&] { throw std::runtime_error("cleanup failed"); });
  registry.add("log", [&] { order += "m"; });
  registry.remove(lock);
  registry.runAll();
  EXPECT_EQ(order, "ms");
  registry.runAll();
  EXPECT_EQ(order, "ms") << "actions run once";
  EXPECT_EQ(registry.size(), 0u);

  {
    const ScopedCleanup scoped(registry, "main log", [&] { order += "x"; });
    EXPECT_EQ(registry.size(), 1u);
  }
  registry.runAll();
  EXPECT_EQ(order, "ms") << "a scoped action leaves with its scope";
}

// The guard around the run: an escaping exception gives back what the run
// holds, then reports on standard error and in both files, prompts, waits
// for Enter and ends with status 1.
// Runs a body that throws under the guard of a reporter with these settings.
template <typename Body>
void runGuarded(CrashReporter::Settings settings, CleanupRegistry& cleanups, Body body) {
  CrashReporter crash(std::move(settings), cleanups);
  crash.guard(body);
}

std::string fixedTrace() { return "  frame one\n  frame two\n"; }

TEST(CrashReportDeathTest, EscapingExceptionProducesTheFullReport) {
  testing::Sandbox box("UPDATER_TEST_CRASH_SANDBOX");
  const std::string marker = box.path({"cleanup.txt"});
  const std::string crashFile = box.path({"kaldo_updater_panic_1791098878.log"});
  const std::string appLogFile = box.path({"appdata", "Kaldo", "logs", "updater.log"});

  auto crashing = [&] {
    CleanupRegistry cleanups;
    cleanups.add("staging", [&] {
      // Runs before the report: no crash file may exist yet.
      testing::writeText(marker, platform::pathExists(crashFile) ? "late" : "before report");
    });
    runGuarded({.tempDir = box.root(),
                .appData = box.path({"appdata"}),
                .clock = crashTime,
                .stackTrace = fixedTrace,
                .waitForEnter = [] { platform::writeStderr("<ENTER READ>"); }},
               cleanups, []() -> int { throw std::out_of_range("index 7 past the end"); });
  };
  EXPECT_EXIT(crashing(), ::testing::ExitedWithCode(1), "Press ENTER to exit...<ENTER READ>$");

  EXPECT_EQ(readText(marker), "before report");
  const std::string report =
      "\n\n=== UPDATER PANIC ===\nTime: 2026-10-04T10:27:58+03:00\n"
      "Panic: std::out_of_range: index 7 past the end\nStack:\n  frame one\n  frame two\n";
  EXPECT_EQ(readText(crashFile), report);
  EXPECT_EQ(readText(appLogFile), report);
}

TEST(CrashReportDeathTest, StandardErrorLines) {
  testing::Sandbox box("UPDATER_TEST_CRASH_STDERR_SANDBOX");
  const CrashReporter::Settings settings{.tempDir = box.root(),
                                         .appData = box.path({"appdata"}),
                                         .clock = crashTime,
                                         .stackTrace = fixedTrace,
                                         .waitForEnter = [] {}};
  CleanupRegistry cleanups;
  // gtest's regular expressions differ between the platforms: match one
  // line at a time.
  const struct {
    const char* pattern;
  } lines[] = {
      {"^\n\n=== UPDATER PANIC ===\nPanic recovered: unknown exception\nStack trace:\n  frame one\n"},
      {"\nPanic details saved to: .*kaldo_updater_panic_1791098878.log\n"},
      {"\nPanic details also saved to: .*updater.log\n"},
      {"\nPress ENTER to exit...$"},
  };
  for (const auto& l : lines) {
    EXPECT_EXIT(runGuarded(settings, cleanups, []() -> int { throw 42; }), ::testing::ExitedWithCode(1),
                l.pattern);
  }
}

TEST(CrashReportDeathTest, MissingFoldersAreSkippedSilently) {
  testing::Sandbox box("UPDATER_TEST_CRASH_MISSING_SANDBOX");
  testing::writeText(box.path({"appdata-file"}), "not a folder");
  const CrashReporter::Settings settings{.tempDir = box.path({"no-such-temp"}),
                                         .appData = box.path({"appdata-file"}),
                                         .clock = crashTime,
                                         .stackTrace = fixedTrace,
                                         .waitForEnter = [] {}};
  CleanupRegistry cleanups;
  EXPECT_EXIT(runGuarded(settings, cleanups, []() -> int { throw std::logic_error("bug"); }),
              ::testing::ExitedWithCode(1), "frame two\n\nPress ENTER to exit...$");
  EXPECT_FALSE(platform::pathExists(box.path({"no-such-temp"})));
}

TEST(CrashReportDeathTest, TraceShowsWhereTheExceptionWasThrown) {
  testing::Sandbox box("UPDATER_TEST_CRASH_THROWER_SANDBOX");
  const struct {
    const char* name;
    int (*body)();
    const char* thrower;
    int second;  // of the clock, so that each case has its own crash file
  } cases[] = {
      {"thrown by the updater's code", crash_test::failDeepInsideTheRun, "failDeepInsideTheRun", 1},
      {"thrown inside the C++ runtime", crash_test::readPastTheEnd, "readPastTheEnd", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clock = [second = c.second] { return platform::CivilTime{2026, 10, 4, 10, 27, second, 0, 0}; };
    const CrashReporter::Settings settings{
        .tempDir = box.root(), .appData = box.path({"appdata"}), .clock = clock, .waitForEnter = [] {}};
    CleanupRegistry cleanups;
    EXPECT_EXIT(runGuarded(settings, cleanups, c.body), ::testing::ExitedWithCode(1), c.thrower);

    const std::string report =
        readText(box.path({"kaldo_updater_panic_" + std::to_string(1791109620 + c.second) + ".log"}));
    const auto stack = report.find("\nStack:\n");
    ASSERT_NE(stack, std::string::npos) << report;
    const std::string trace = report.substr(stack + 8);
    const auto thrower = trace.find(c.thrower);
    EXPECT_NE(thrower, std::string::npos) << trace;
    // The thrower comes before the frames that caught the exception.
    const auto guard = trace.find("runGuarded");
    if (guard != std::string::npos) {
      EXPECT_LT(thrower, guard) << trace;
    }
  }
}

TEST(CrashReport, AppLogPathFollowsAppData) {
  CleanupRegistry cleanups;
  CrashReporter withAppData({.tempDir = "t", .appData = paths::join({"base", "Roaming"})}, cleanups);
  EXPECT_EQ(withAppData.appLogFile(), paths::join({"base", "Roaming", "Kaldo", "logs", "updater.log"}));
  // Without APPDATA the files land below the current folder.
  CrashReporter without({.tempDir = "t", .appData = ""}, cleanups);
  EXPECT_EQ(without.appLogFile(), paths::join({"Kaldo", "logs", "updater.log"}));
}

}  // namespace
}  // namespace updater
