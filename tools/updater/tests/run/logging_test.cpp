#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/console.h"
#include "run/logging.h"
#include "support/sandbox.h"

namespace updater {
namespace {

using testing::readText;
using testing::Sandbox;
using testing::splitLines;

platform::CivilTime fixedTime() { return {2026, 10, 4, 10, 27, 58, 41, 3 * 3600}; }

class RecordingSink : public LineSink {
 public:
  explicit RecordingSink(bool ok = true) : ok_(ok) {}
  bool writeLine(std::string_view line) override {
    lines.emplace_back(line);
    return ok_;
  }
  std::vector<std::string> lines;

 private:
  bool ok_;
};

TEST(LoggingLayout, TimestampsOfEachRecord) {
  platform::CivilTime t{2026, 1, 2, 3, 4, 5, 999, -(3 * 3600 + 30 * 60)};
  EXPECT_EQ(earlyTimestamp(t), "2026-01-02 03:04:05.999");
  EXPECT_EQ(loggerTimestamp(t), "2026/01/02 03:04:05");
}

TEST(LoggingLogger, LineCarriesPrefixTimeBaseNameAndLine) {
  RecordingSink sink;
  LineLogger logger({&sink}, fixedTime);
  logger.log("C:\\src\\tools\\updater\\src\\run\\apply_mode.cpp", 123, "Mutex acquired successfully");
  logger.log("/src/run/startup.cpp", 7, "already ends with a line feed\n");
  const int line = __LINE__ + 1;
  ULOG(logger, "Wait PID: {}", 42);
  ASSERT_EQ(sink.lines.size(), 3u);
  EXPECT_EQ(sink.lines[0], "[Updater] 2026/10/04 10:27:58 apply_mode.cpp:123: Mutex acquired successfully\n");
  EXPECT_EQ(sink.lines[1], "[Updater] 2026/10/04 10:27:58 startup.cpp:7: already ends with a line feed\n");
  EXPECT_EQ(sink.lines[2], "[Updater] 2026/10/04 10:27:58 logging_test.cpp:" + std::to_string(line) + ": Wait PID: 42\n");
}

// Whoever formats a line with a URL, its password stays out of the console,
// the log files and the early log.
TEST(LoggingLogger, PasswordsOfUrlsNeverReachALine) {
  RecordingSink sink;
  LineLogger logger({&sink}, fixedTime);
  ULOG(logger, "Fetching manifest: {}", "https://vendor:s3cret@updates.example.com/latest.json");
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_TRUE(sink.lines[0].ends_with(": Fetching manifest: https://vendor:***@updates.example.com/latest.json\n"))
      << sink.lines[0];

  Sandbox box;
  OpenedEarlyLog opened = openEarlyLog(box.mkdir({"temp"}), box.path({"public"}), fixedTime);
  ASSERT_TRUE(opened.log.isOpen());
  earlyLog(opened.log, "Raw args: {}", "[Updater.exe --manifest-url=http://u:s3cret@h/x.json]");
  opened.log.close();
  EXPECT_EQ(readText(opened.path),
            "[2026-10-04 10:27:58.041] Raw args: [Updater.exe --manifest-url=http://u:***@h/x.json]\n");
}

TEST(LoggingLogger, FailingSinkEndsThatLinesDelivery) {
  RecordingSink first;
  RecordingSink failing(false);
  RecordingSink last;
  LineLogger logger({&first, &failing, &last}, fixedTime);
  logger.log("a.cpp", 1, "x");
  EXPECT_EQ(first.lines.size(), 1u);
  EXPECT_EQ(failing.lines.size(), 1u);
  EXPECT_TRUE(last.lines.empty());
}

TEST(LoggingStdoutSink, ClosedPipeIsLeftOutOtherFailuresEndTheLine) {
  static int calls;
  static platform::StreamWrite result;
  const struct {
    platform::StreamWrite write;
    int calls;
    std::size_t delivered;  // lines the next sink receives
  } cases[] = {
      {platform::StreamWrite::Done, 3, 3},
      // Nobody reads standard output any more: the log files still get every line.
      {platform::StreamWrite::ReaderGone, 1, 3},
      {platform::StreamWrite::Failed, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.write));
    calls = 0;
    result = c.write;
    StdoutSink out([](std::string_view) {
      ++calls;
      return result;
    });
    RecordingSink next;
    LineLogger logger({&out, &next}, fixedTime);
    for (const char* message : {"one", "two", "three"}) logger.log("a.cpp", 1, message);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(next.lines.size(), c.delivered);
  }
}

TEST(LoggingLoggerDeathTest, FatalLogsTheLineAndEndsWithStatusOne) {
  class StderrSink : public LineSink {
   public:
    bool writeLine(std::string_view line) override { return platform::writeStderr(line) == platform::StreamWrite::Done; }
  };
  EXPECT_EXIT(
      {
        StderrSink sink;
        LineLogger logger({&sink}, fixedTime);
        UFATAL(logger, "FATAL: install-dir and package are required");
      },
      ::testing::ExitedWithCode(1),
      "^\\[Updater\\] 2026/10/04 10:27:58 logging_test.cpp:.*: FATAL: install-dir and package are required");
}

TEST(LoggingEarlyLog, NoteIsOneTimestampedLineAppendedToEarlierRuns) {
  Sandbox box;
  const std::string temp = box.mkdir({"temp"});
  testing::writeText(paths::join({temp, std::string(kEarlyLogName)}), "from an earlier run\n");
  OpenedEarlyLog opened = openEarlyLog(temp, box.path({"public"}), fixedTime);
  ASSERT_TRUE(opened.log.isOpen());
  EXPECT_EQ(opened.path, paths::join({temp, std::string(kEarlyLogName)}));
  earlyLog(opened.log, "TEMP dir: {}", "C:\\Users\\me\\AppData\\Local\\Temp");
  opened.log.close();
  EXPECT_EQ(readText(opened.path),
            "from an earlier run\n[2026-10-04 10:27:58.041] TEMP dir: C:\\Users\\me\\AppData\\Local\\Temp\n");
}

TEST(LoggingEarlyLog, FallsBackToPublicFolderThenToNone) {
  Sandbox box;
  const std::string publicDir = box.mkdir({"public"});
  const std::string missingTemp = box.path({"no-such-temp"});
  OpenedEarlyLog pub = openEarlyLog(missingTemp, publicDir, fixedTime);
  EXPECT_TRUE(pub.log.isOpen());
  EXPECT_EQ(pub.path, paths::join({publicDir, std::string(kEarlyLogName)}));

  const std::string missingPublic = box.path({"no-such-public"});
  OpenedEarlyLog none = openEarlyLog(missingTemp, missingPublic, fixedTime);
  EXPECT_FALSE(none.log.isOpen());
  // The caller still notes the path tried last.
  EXPECT_EQ(none.path, paths::join({missingPublic, std::string(kEarlyLogName)}));
  earlyLog(none.log, "goes nowhere");  // must do nothing, not crash
  EXPECT_FALSE(platform::pathExists(none.path));
}

struct MainLogCase {
  const char* name;
  std::vector<std::string> logOption;  // path elements below the sandbox; empty: no --log
  bool logFileUsed;
  const char* earlyWarningPrefix;  // "" when none
};

TEST(LoggingMainLog, LogOptionFolderCreationAndFallback) {
  const MainLogCase cases[] = {
      {"no --log", {}, false, ""},
      {"--log in a new folder", {"logs", "deep", "run.log"}, true, ""},
      {"--log folder blocked by a file", {"blocker", "sub", "run.log"}, false, "WARNING: could not mkdir for --log file \""},
      {"--log is a folder", {"adir"}, false, "WARNING: could not open --log file \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const std::string temp = box.mkdir({"temp"});
    box.mkdir({"adir"});
    testing::writeText(box.path({"blocker"}), "a file, not a folder");
    OpenedEarlyLog early = openEarlyLog(temp, temp, fixedTime);
    std::string logPath;
    for (const auto& e : c.logOption) logPath = logPath.empty() ? box.path({e}) : paths::join({logPath, e});

    auto logs = RunLogs::open({logPath, temp, fixedTime}, early.log);
    ULOG(logs->logger(), "hello");
    const std::string fallback = paths::join({temp, "kaldo_updater_1791098878.log"});
    if (c.logFileUsed) {
      EXPECT_EQ(logs->mainLogPath(), logPath);
      EXPECT_NE(readText(logPath).find(": hello\n"), std::string::npos);
      EXPECT_FALSE(platform::pathExists(fallback));
    } else {
      EXPECT_EQ(logs->mainLogPath(), fallback);
      EXPECT_NE(readText(fallback).find(": hello\n"), std::string::npos);
    }
    logs->closeMainLog();
    early.log.close();

    const auto lines = splitLines(readText(early.path));
    std::vector<std::string> notes;
    for (const auto& l : lines) {
      if (l.rfind("[2026-10-04 10:27:58.041] ", 0) == 0) notes.push_back(l.substr(26));
    }
    std::vector<std::string> want;
    if (*c.earlyWarningPrefix != '\0') want.push_back(c.earlyWarningPrefix);
    if (!c.logFileUsed) want.push_back("Main log unavailable, using fallback: " + fallback);
    ASSERT_EQ(notes.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(notes[i].rfind(want[i], 0), 0u) << notes[i];
    // The logger's line reached the early log too, after the notes.
    EXPECT_NE(lines.back().find(": hello"), std::string::npos);
  }
}

TEST(LoggingMainLog, NoFallbackEitherLeavesStdoutAndEarlyLog) {
  Sandbox box;
  const std::string temp = box.mkdir({"temp"});
  OpenedEarlyLog early = openEarlyLog(temp, temp, fixedTime);
  auto logs = RunLogs::open({"", box.path({"no-such-temp"}), fixedTime}, early.log);
  EXPECT_EQ(logs->mainLogPath(), "");
  ULOG(logs->logger(), "still logged");
  early.log.close();
  const std::string text = readText(early.path);
  EXPECT_NE(text.find("] WARNING: could not open fallback log: open "), std::string::npos) << text;
  EXPECT_NE(text.find(": still logged\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace updater

namespace updater {
namespace {

TEST(LoggingMainLog, WithoutStandardOutputTheFilesStillGetEveryLine) {
  testing::Sandbox box;
  const std::string temp = box.mkdir({"temp"});
  OpenedEarlyLog early = openEarlyLog(temp, temp, fixedTime);
  const std::string log = box.path({"run.log"});
  auto logs = RunLogs::open({.logOption = log, .tempDir = temp, .clock = fixedTime, .withStdout = false}, early.log);
  ULOG(logs->logger(), "detached run");
  logs->closeMainLog();
  early.log.close();
  EXPECT_NE(testing::readText(log).find(": detached run\n"), std::string::npos);
  EXPECT_NE(testing::readText(early.path).find(": detached run\n"), std::string::npos);
}

}  // namespace
}  // namespace updater
