#include <gtest/gtest.h>

#include <algorithm>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "base/format.h"
#include "base/paths.h"
#include "build_config.h"
#include "platform/file.h"
#include "run/help_golden.h"
#include "run/logging.h"
#include "support/log_lines.h"
#include "support/sandbox.h"

// The built Updater.exe, started in a sandbox: exit statuses, console output
// and both logs of the start-up.
namespace updater {
namespace {

using testing::ProcessResult;
using testing::readText;
using testing::runUpdaterExe;
using testing::Sandbox;
using testing::splitLines;

using testing::contains;
using testing::earlyLogOf;
using testing::earlyNotes;
using testing::fallbackLogOf;
using testing::loggerMessages;

TEST(StartupE2E, StartLinesOfBothLogsInOrder) {
  Sandbox box;
  const std::string exe = testing::updaterExePath();
  const ProcessResult r = runUpdaterExe(box, {"--mode", "restore", "--wait-pid=0x1F", "--restart=false"});
  EXPECT_EQ(r.status, 1);

  const std::vector<std::string> notes = earlyNotes(earlyLogOf(box));
  ASSERT_GE(notes.size(), 9u);
  const std::string temp = box.path({"temp"});
  EXPECT_EQ(notes[0], std::string(60, '='));
  EXPECT_EQ(notes[1].rfind("KALDO Updater STARTED  pid=", 0), 0u) << notes[1];
  EXPECT_EQ(notes[2], "Raw args: [" + exe + " --mode restore --wait-pid=0x1F --restart=false]");
  EXPECT_EQ(notes[3], "TEMP dir: " + temp);
  EXPECT_EQ(notes[4], "APPDATA: " + box.path({"appdata"}));
  EXPECT_EQ(notes[5], "early log file: " + paths::join({temp, std::string(kEarlyLogName)}));
  EXPECT_EQ(notes[6], "Flags parsed: install-dir=\"\"  package=\"\"  wait-pid=31  restart=false  relocated=false  log=\"\"");
  const std::string fallback = fallbackLogOf(box);
  ASSERT_FALSE(fallback.empty());
  EXPECT_EQ(notes[7], "Main log unavailable, using fallback: " + fallback);
  EXPECT_EQ(notes[8], "Effective mode: restore");

  const std::vector<std::string> expected = {
      "=== KALDO Updater Starting ===",
      "Version: 1.3.0 (Pre-Swap Validation + File Lock Fix)",
      "Install Dir: ",
      "Package: ",
      "Wait PID: 31",
      "Restart: false",
      "Log Path: ",
      "Relocated: false",
      "Effective mode: restore",
      "FATAL: install-dir is required for --mode restore",
  };
  // The same logger lines reach standard output, the fallback log and the early log.
  EXPECT_EQ(loggerMessages(r.out), expected);
  EXPECT_EQ(loggerMessages(readText(fallback)), expected);
  EXPECT_EQ(loggerMessages(earlyLogOf(box)), expected);
  EXPECT_EQ(r.err, "");
}

TEST(StartupE2E, LogOptionInNewFolderIsTheMainLog) {
  Sandbox box;
  const std::string log = box.path({"logs", "nested", "updater run.log"});
  const ProcessResult r = runUpdaterExe(box, {"-log", log, "-install-dir", "C:\\KALDO", "-package", "u.zip"});
  EXPECT_EQ(r.status, 1);
  const auto messages = loggerMessages(readText(log));
  EXPECT_TRUE(contains(messages, "Log Path: " + log));
  EXPECT_TRUE(contains(messages, "Effective mode: apply"));
  EXPECT_TRUE(fallbackLogOf(box).empty()) << "no fallback log when --log works";
  for (const auto& note : earlyNotes(earlyLogOf(box))) EXPECT_EQ(note.find("fallback"), std::string::npos) << note;
}

TEST(StartupE2E, UnusableLogOptionWarnsAndFallsBack) {
  Sandbox box;
  testing::writeText(box.path({"blocker"}), "a file where a folder should be");
  const std::string log = box.path({"blocker", "sub", "run.log"});
  const ProcessResult r = runUpdaterExe(box, {"--log=" + log});
  EXPECT_EQ(r.status, 1);
  const auto notes = earlyNotes(earlyLogOf(box));
  const auto warning = std::find_if(notes.begin(), notes.end(), [](const std::string& n) {
    return n.rfind("WARNING: could not mkdir for --log file ", 0) == 0;
  });
  ASSERT_NE(warning, notes.end());
  EXPECT_EQ(warning->rfind("WARNING: could not mkdir for --log file " + goQuote(log) + ": ", 0), 0u) << *warning;
  ASSERT_NE(warning + 1, notes.end());
  EXPECT_EQ((warning + 1)->rfind("Main log unavailable, using fallback: ", 0), 0u);
  // The banner shows --log as typed, also when it could not be used.
  EXPECT_TRUE(contains(loggerMessages(r.out), "Log Path: " + log));
}

TEST(StartupE2E, DetachedRunWithoutStandardStreamsStillLogsEveryLine) {
  // A windowed program may start the updater without a console.
  Sandbox box;
  const std::string log = box.path({"run.log"});
  EXPECT_EQ(testing::runUpdaterExeDetached(box, {"--log", log, "--mode", "restore"}), 1);
  const std::string fatal = "FATAL: install-dir is required for --mode restore";
  for (const auto& messages : {loggerMessages(readText(log)), loggerMessages(earlyLogOf(box))}) {
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "=== KALDO Updater Starting ===");
    EXPECT_EQ(messages.back(), fatal);
    // Each line once: no log file took the place of a missing standard stream.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), fatal), 1);
  }
}

struct ModeCase {
  const char* name;
  std::vector<std::string> args;
  const char* effectiveMode;
  const char* lastLine;  // the whole line, or its beginning for a bootstrap run
};

TEST(StartupE2E, ModeResolutionAndRequiredOptions) {
  constexpr const char* kUnreachable =
      "FATAL (bootstrap): сервер обновлений недоступен (https://updates.example.com/releases/win64/latest.json): ";
  const ModeCase cases[] = {
      {"no options", {}, "bootstrap", kUnreachable},
      {"blank package", {"--package", "   "}, "bootstrap", kUnreachable},
      {"mode with blanks and capitals", {"--mode", " Restore ", "--install-dir", "C:\\KALDO"}, "restore",
       "FATAL: --backup-dir is required for --mode restore"},
      {"restore without install-dir", {"--mode=restore"}, "restore",
       "FATAL: install-dir is required for --mode restore"},
      {"blank install-dir passes the check", {"--mode=restore", "--install-dir= "}, "restore",
       "FATAL: --backup-dir is required for --mode restore"},
      {"apply without package", {"--install-dir", "C:\\KALDO", "--mode", "apply"}, "apply",
       "FATAL: install-dir and package are required"},
      {"package chooses apply", {"--package", "u.zip"}, "apply", "FATAL: install-dir and package are required"},
      {"unknown mode runs apply", {"--mode", "foo", "--install-dir", "C:\\KALDO", "--package", "u.zip"}, "foo",
       // Taken against the working directory, which is the sandbox.
       "package file not found: <box>u.zip"},
      {"parsing stops at a non-option", {"--restart", "false", "--mode", "restore"}, "bootstrap", kUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    // A bootstrap run reads the build's default manifest URL; a proxy on a
    // closed port keeps it off the network and quick.
    const ProcessResult r = runUpdaterExe(box, c.args, {{"HTTPS_PROXY", "http://127.0.0.1:1"}});
    EXPECT_EQ(r.status, 1);
    const auto messages = loggerMessages(r.out);
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(contains(messages, std::string("Effective mode: ") + c.effectiveMode));
    if (std::string(c.effectiveMode) == "bootstrap") {
      EXPECT_EQ(messages.back().rfind(c.lastLine, 0), 0u) << messages.back();
      EXPECT_NE(r.out.find("Нажмите Enter, чтобы закрыть это окно..."), std::string::npos);
    } else {
      std::string line = c.lastLine;
      if (line.ends_with("<box>u.zip")) line.replace(line.size() - 10, 5, box.root() + paths::kSeparator);
      EXPECT_EQ(messages.back(), line);
    }
    EXPECT_TRUE(contains(earlyNotes(earlyLogOf(box)), std::string("Effective mode: ") + c.effectiveMode));
  }
}

TEST(StartupE2E, HelpAndBadCommandLineStopBeforeTheMainLog) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* firstLine;  // nullptr: the listing comes first
  } cases[] = {
      {{"--help"}, 0, nullptr},
      {{"-install-dir", "x", "-h"}, 0, nullptr},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"--log"}, 2, "flag needs an argument: -log"},
      {{"--wait-pid", "12x"}, 2, "invalid value \"12x\" for flag -wait-pid: parse error"},
      {{"--restart=maybe"}, 2, "invalid boolean value \"maybe\" for -restart: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Sandbox box;
    const ProcessResult r = runUpdaterExe(box, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    const auto lines = splitLines(r.err);
    ASSERT_GE(lines.size(), 2u);
    const std::size_t usage = c.firstLine == nullptr ? 0 : 1;
    if (c.firstLine != nullptr) {
      EXPECT_EQ(lines[0], c.firstLine);
    }
    // The whole listing, with the program path as received and the server
    // root this build was configured with.
    std::string listing(golden::kHelp);
    listing.replace(listing.find("Updater.exe"), std::string_view("Updater.exe").size(), testing::updaterExePath());
    listing.replace(listing.find("https://updates.example.com"), std::string_view("https://updates.example.com").size(),
                    build::kServerRoot);
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), listing.size())), listing);
    EXPECT_EQ(lines[usage], "Usage of " + testing::updaterExePath() + ":");

    const auto notes = earlyNotes(earlyLogOf(box));
    ASSERT_EQ(notes.size(), 6u) << "separator and the five start notes, nothing after them";
    EXPECT_EQ(notes[5].rfind("early log file: ", 0), 0u);
    EXPECT_TRUE(fallbackLogOf(box).empty());
  }
}

#ifndef _WIN32
// A pipe whose reader is gone by the time the started program writes: the
// program opens the writing end through /proc while the pipe is still whole
// (posix_spawn returns after that), then this side closes both of its ends.
class ReaderlessPipe {
 public:
  ReaderlessPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
  }
  ~ReaderlessPipe() { closeOurEnds(); }
  // A path through which the started program opens the writing end.
  std::string writerPath() const { return "/proc/self/fd/" + std::to_string(fds_[1]); }
  void closeOurEnds() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

// Run with standard output or error on a pipe whose reader has gone.
int runWithReaderlessStream(const Sandbox& box, const std::vector<std::string>& args, bool onStdout) {
  ReaderlessPipe pipe;
  const std::string writer = pipe.writerPath();
  platform::ChildProcess child = testing::startUpdaterExe(
      box, args, {}, onStdout ? testing::StreamPaths{.out = writer, .err = ""} : testing::StreamPaths{.out = "", .err = writer});
  pipe.closeOurEnds();
  auto status = child.wait();
  if (!status) ADD_FAILURE() << status.error().message();
  return status.value_or(-1);
}

TEST(StartupE2E, ClosedPipeOnStandardOutputNeitherEndsTheRunNorEmptiesTheLogs) {
  Sandbox box;
  const std::string log = box.path({"run.log"});
  EXPECT_EQ(runWithReaderlessStream(box, {"--log", log, "--mode", "restore"}, true), 1)
      << "the fatal stop of the missing install-dir, not a signal";
  const auto messages = loggerMessages(readText(log));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "=== KALDO Updater Starting ===");
  EXPECT_TRUE(contains(messages, "Effective mode: restore"));
  EXPECT_EQ(messages.back(), "FATAL: install-dir is required for --mode restore");
  EXPECT_EQ(loggerMessages(earlyLogOf(box)), messages);
}

TEST(StartupE2E, ClosedPipeOnStandardErrorKeepsTheStatusesOfHelpAndBadOptions) {
  const struct {
    const char* arg;
    int status;
  } cases[] = {{"--help", 0}, {"-bogus", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    Sandbox box;
    EXPECT_EQ(runWithReaderlessStream(box, {c.arg}, false), c.status);
  }
}
#endif

}  // namespace
}  // namespace updater
