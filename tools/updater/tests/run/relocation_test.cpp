#include "run/relocation.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/paths.h"
#include "platform/env.h"
#include "platform/file.h"
#include "support/fake_app.h"
#include "support/log_lines.h"
#include "support/recording_logger.h"
#include "support/sandbox.h"

namespace updater {
namespace {

using testing::RecordingLogger;
using testing::Sandbox;

// The Windows rule, checked on both targets with Windows path cleaning.
TEST(RelocationCheck, InsideTheInstallDirectoryByPrefix) {
  const struct {
    const char* exe;
    const char* installDir;
    bool inside;
  } cases[] = {
      {"C:\\Program Files\\KALDO\\Updater.exe", "c:/program files/kaldo/", true},
      {"C:\\Program Files\\KALDO2\\Updater.exe", "C:\\Program Files\\KALDO", false},
      {"C:\\KALDO\\bin\\Updater.exe", "C:\\KALDO", true},
      {"C:\\KALDO\\Updater.exe", "KALDO", false},
      {"C:\\Updater.exe", "C:\\", false},
      {"C:\\KALDO", "C:\\KALDO", false},
      {"C:\\Программы\\КАЛДО\\Updater.exe", "c:\\программы\\калдо", true},
      {"C:\\Программы\\КАЛДО\\Updater.exe", "c:\\программы\\кал", false},
      {"\\\\server\\share\\KALDO\\Updater.exe", "\\\\SERVER\\share\\kaldo", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exe) + " in " + c.installDir);
    EXPECT_EQ(isInsideInstallDir(paths::windows::clean(c.exe), paths::windows::clean(c.installDir), '\\'), c.inside);
  }
}

TEST(RelocationCopy, CopiesEveryByteAndLogsEachStep) {
  Sandbox box;
  const std::string source = box.path({"Updater.exe"});
  const std::string content = std::string(300000, 'u') + "end";
  testing::writeText(source, content);
  const std::string destination = box.path({"kaldo_updater_relocated_7.exe"});
  testing::writeText(destination, std::string(500000, 'o'));  // an older, longer copy

  RecordingLogger log;
  ASSERT_TRUE(copySelfToTemp(source, destination, log));
  EXPECT_EQ(testing::readText(destination), content);
  EXPECT_EQ(log.messages, (std::vector<std::string>{"  Opening source: " + source,
                                                    "  Creating destination: " + destination,
                                                    "  Copying executable...", "  Copied 300003 bytes successfully"}));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(destination.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0100, 0100u) << std::oct << st.st_mode;
#endif
}

TEST(RelocationCopy, ErrorsNameTheStepAndKeepTheCause) {
  Sandbox box;
  const std::string source = box.path({"Updater.exe"});
  testing::writeText(source, "program");
  const struct {
    const char* name;
    std::string source;
    std::string destination;
    const char* prefix;
  } cases[] = {
      {"no source", box.path({"missing.exe"}), box.path({"copy.exe"}), "failed to open source: "},
      {"no destination folder", source, box.path({"no folder", "copy.exe"}), "failed to create destination: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogger log;
    auto copied = copySelfToTemp(c.source, c.destination, log);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message().rfind(c.prefix, 0), 0u) << copied.error().message();
    ASSERT_NE(copied.error().cause(), nullptr);
    EXPECT_TRUE(errorIs(copied.error(), ErrorKind::NotFound));
  }
}

#ifndef _WIN32
// The temporary folder is shared on Linux: a link planted under the copy's
// name must not redirect the write.
TEST(RelocationCopy, LinkAtTheDestinationIsRefused) {
  Sandbox box;
  const std::string source = box.path({"Updater.exe"});
  testing::writeText(source, "program");
  const std::string victim = box.path({"victim.txt"});
  testing::writeText(victim, "keep me");
  const std::string destination = box.path({"kaldo_updater_relocated_9.exe"});
  ASSERT_EQ(::symlink(victim.c_str(), destination.c_str()), 0);
  RecordingLogger log;
  auto copied = copySelfToTemp(source, destination, log);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message().rfind("failed to create destination: ", 0), 0u);
  EXPECT_EQ(testing::readText(victim), "keep me");
}
#endif

// A stand-in for the relocated copy: the fake application, placed in the
// install directory as Updater.exe, records its arguments and ends with the
// status it is told.
class RelocationRun : public ::testing::Test {
 protected:
  void SetUp() override {
    installDir = box.mkdir({"Программы KALDO", "инсталляция 1"});
    self = testing::placeFakeApp(installDir, 0, "Updater.exe");
    temp = box.mkdir({"temp"});
    opened = openEarlyLog(temp, temp);
    options.installDir = installDir;
  }
  void TearDown() override {
    for (const auto& [name, value] : testing::fakeAppEnv("", {})) platform::setEnv(name, "");
  }

  // Runs the check with `status` for the stand-in; the arguments are the
  // first process's, the program path first.
  std::optional<int> relocate(const std::vector<std::string>& args, int status) {
    for (const auto& [name, value] : testing::fakeAppEnv(box.path({"record.txt"}), {}, status)) {
      platform::setEnv(name, value);
    }
    RelocationIo io;
    io.ownExecutablePath = [this]() -> Expected<std::string> { return self; };
    io.tempDir = temp;
    io.pid = 4242;
    return relocateIfInstalled(args, options, log, opened.log, io);
  }
  std::vector<std::string> notes() { return testing::earlyNotes(testing::readText(opened.path)); }

  Sandbox box;
  std::string installDir, self, temp;
  OpenedEarlyLog opened;
  Options options;
  RecordingLogger log;
};

TEST_F(RelocationRun, CopyRunsWithTheSameArgumentsAndItsStatusComesBack) {
  const std::vector<std::string> args = {self,
                                         "--install-dir",
                                         installDir,
                                         "--package",
                                         "C:\\Downloads\\KALDO 1.1 \"final\".zip",
                                         "--log",
                                         "C:\\logs dir\\",
                                         "",
                                         "trailing\\\\",
                                         "Привет, мир"};
  const auto status = relocate(args, 3);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 3);

  const std::string target = paths::join({temp, "kaldo_updater_relocated_4242.exe"});
  EXPECT_EQ(testing::readText(target), testing::readText(self));
  const auto records = testing::readFakeAppRecords(box.path({"record.txt"}));
  ASSERT_EQ(records.size(), 1u);
  std::vector<std::string> expected(args.begin() + 1, args.end());
  expected.push_back("--relocated");
  EXPECT_EQ(records[0].args, expected);
  EXPECT_EQ(paths::clean(records[0].cwd), temp);

  const std::string argList = "[" + [&] {
    std::string joined;
    for (const auto& a : expected) joined += (joined.empty() ? "" : " ") + a;
    return joined;
  }() + "]";
  EXPECT_EQ(log.messages.front(), "=== SELF-COPY DETECTION ===");
  testing::expectInOrder(log.messages, {"Updater.exe running from install directory: " + self,
                                        "This will cause file lock. Relocating to temp directory...",
                                        "Copying self to: " + target, "  Copied " +
                                            std::to_string(testing::readText(self).size()) + " bytes successfully",
                                        "Launching relocated updater: " + target, "Arguments: " + argList,
                                        "Original updater waiting for relocated process to complete...",
                                        "Relocated updater exited with code 3"});
  testing::expectInOrder(notes(), {"SELF-COPY CHECK: exePath=" + self + "  installClean=" + installDir,
                                   "SELF-COPY: running from install-dir — relocating to TEMP",
                                   "SELF-COPY: copying " + self + " → " + target,
                                   "SELF-COPY: launching relocated copy  args=" + argList,
                                   "SELF-COPY: relocated copy exited with code 3"});
}

TEST_F(RelocationRun, SuccessOfTheCopyIsStatusZero) {
  const auto status = relocate({self, "--install-dir", installDir}, 0);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(log.messages.back(), "Relocated updater completed successfully");
  EXPECT_EQ(notes().back(), "SELF-COPY: relocated copy completed successfully, original exiting 0");
}

TEST_F(RelocationRun, NoRelocationWhenFlaggedOutsideOrUnknown) {
  options.relocated = true;
  EXPECT_FALSE(relocate({self}, 3).has_value());
  EXPECT_EQ(log.messages, (std::vector<std::string>{"Self-copy check: --relocated flag detected, running as relocated copy"}));
  EXPECT_EQ(notes(), (std::vector<std::string>{"SELF-COPY: --relocated flag set, running as relocated copy"}));

  options.relocated = false;
  options.installDir = installDir + "2";
  log.messages.clear();
  EXPECT_FALSE(relocate({self}, 3).has_value());
  EXPECT_EQ(log.messages, (std::vector<std::string>{"Self-copy check: Updater.exe NOT in install-dir, proceeding normally",
                                                    "  Updater path: " + self, "  Install dir: " + installDir + "2"}));

  log.messages.clear();
  RelocationIo io;
  io.ownExecutablePath = []() -> Expected<std::string> { return fail("no path for you"); };
  EXPECT_FALSE(relocateIfInstalled({self}, options, log, opened.log, io).has_value());
  EXPECT_EQ(log.messages, (std::vector<std::string>{
                              "WARNING: Could not determine executable path: no path for you",
                              "Proceeding without self-copy (may cause file lock if running from install-dir)"}));
  EXPECT_EQ(notes().back().rfind("SELF-COPY WARNING: ", 0), 0u);
  EXPECT_TRUE(testing::readFakeAppRecords(box.path({"record.txt"})).empty());
}

TEST_F(RelocationRun, CopyFailureIsFatal) {
  temp = box.path({"no such folder"});
  EXPECT_EXIT(relocate({self, "--install-dir", installDir}, 0), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace updater
