/*
 * Checks how the updater steps out of the directory it is about to update: it copies itself to a
 * temporary folder, runs that copy and passes on its exit status. The first tests take the parts
 * one at a time: the path check, copySelfToTemp with its held result, and the removal of old
 * copies. The RelocationRun tests then drive relocateIfInstalled as a whole, with a fake
 * application as the executable. Files are real ones in a Sandbox, while faults, process states,
 * the process id and the executable path are supplied by the tests. Exact log lines are part of
 * what is checked.
 */
#include "run/relocation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/paths.h"
#include "platform/env.h"
#include "platform/file.h"
#include "support/fake_app.h"
#include "support/fake_kernel.h"
#include "support/faulty_file_system.h"
#include "support/log_lines.h"
#include "support/recording_logger.h"
#include "support/sandbox.h"

namespace updater {
namespace {

using testing::FsOp;
using testing::RecordingLogger;
using testing::Sandbox;

// The Windows rule, checked on both targets with Windows path cleaning.
TEST(RelocationCheck, InsideTheInstallDirectoryByPrefix) {
  // A prefix counts just when it ends at a path separator: KALDO2 is not inside KALDO, and калдо
  // is not inside кал. Case is ignored beyond ASCII as well. The directory itself, a relative name
  // and a bare drive root do not count as containing the program.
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
    // Both sides are cleaned first, which is what lets c:/program files/kaldo/ match in spite of
    // its slashes and the one at the end.
    EXPECT_EQ(isInsideInstallDir(paths::windows::clean(c.exe), paths::windows::clean(c.installDir), '\\'), c.inside);
  }
}

// Whatever is under the copy's name in the shared temporary folder (an
// older copy, a planted file or link) goes, and the copy is created new:
// nothing is ever written through what was there.
TEST(RelocationCopy, WhateverIsAtTheDestinationMakesWayForANewPrivateCopy) {
  Sandbox box;
  const std::string source = box.path({"Updater.exe"});
  // 300000 characters and the 3 of "end" give the 300003 bytes expected in the log; the distinct
  // ending shows that the tail arrived too.
  const std::string content = std::string(300000, 'u') + "end";
  testing::writeText(source, content);
  // The link row points the destination here. If the copy were written through the link, this text
  // would be replaced.
  const std::string victim = box.path({"victim.txt"});
  testing::writeText(victim, "keep me");
  const std::string destination = box.path({"kaldo_updater_relocated_7.exe"});
  const struct {
    const char* name;
    // Empty for the row with nothing there. The older copy has 500000 bytes, more than the new
    // one, so overwriting it without cutting it off would leave old bytes at the end.
    std::function<void()> plant;
  } cases[] = {
      {"nothing there", nullptr},
      {"an older, longer copy", [&] { testing::writeText(destination, std::string(500000, 'o')); }},
#ifndef _WIN32
      {"a link to another file", [&] { ASSERT_EQ(::symlink(victim.c_str(), destination.c_str()), 0); }},
      {"a dangling link", [&] { ASSERT_EQ(::symlink(box.path({"nowhere"}).c_str(), destination.c_str()), 0); }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::systemFileSystem().remove(destination);
    if (c.plant) c.plant();
    RecordingLogger log;
    auto held = copySelfToTemp(source, destination, log);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(testing::readText(destination), content);
    EXPECT_EQ(testing::readText(victim), "keep me");
    std::vector<std::string> expected = {"  Opening source: " + source, "  Creating destination: " + destination,
                                         "  Copying executable...", "  Copied 300003 bytes successfully"};
    // The removal is logged before the source is opened, and not at all when there was nothing to
    // remove.
    if (c.plant) expected.insert(expected.begin(), "  Removed a stale file of the same name: " + destination);
    EXPECT_EQ(log.messages, expected);
#ifndef _WIN32
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link and report the regular file behind
    // it. The mode must then be 0700, access for the owner alone.
    ASSERT_EQ(::lstat(destination.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << std::oct << st.st_mode;
#endif
  }
}

// Another program acting between the steps of the copy stops it; the
// relocation then ends with its fatal line.
TEST(RelocationCopy, InterferenceBetweenTheStepsStopsTheCopy) {
  Sandbox box;
  const std::string source = box.path({"Updater.exe"});
  testing::writeText(source, "program");
  const std::string destination = box.path({"kaldo_updater_relocated_8.exe"});
  const std::string name = "kaldo_updater_relocated_8.exe";
  const struct {
    const char* name;
    std::function<void(testing::FaultyFileSystem&)> interfere;
    // A prefix is enough, because the create error goes on with the text of its cause.
    std::string message;  // the start of the error
    // Shows that a failed copy leaves the other program's file as it is, neither overwritten nor
    // deleted.
    const char* left;     // what the destination holds afterwards
    // Other means that the row expects no particular kind, and the check below is skipped.
    ErrorKind kind = ErrorKind::Other;
  } cases[] = {
      {"the stale file cannot be removed",
       [&](testing::FaultyFileSystem& fs) {
         // Something must be there first, or there would be no stale file whose removal could
         // fail.
         testing::writeText(destination, "stale");
         fs.fail(FsOp::Remove, name, 1, Error("remove: access denied", ErrorKind::AccessDenied));
       },
       "failed to remove a stale file of the same name: remove: access denied", "stale", ErrorKind::AccessDenied},
      {"a file appears after the removal",
       [&](testing::FaultyFileSystem& fs) {
         // Runs after the stale-file step and just before creation. Creating must insist on a new
         // file, so the planted one gives AlreadyExists instead of being opened and written.
         fs.before(FsOp::CreateNew, name, [&] { testing::writeText(destination, "planted"); });
       },
       "failed to create destination: ", "planted", ErrorKind::AlreadyExists},
      {"the copy changes before it is held",
       [&](testing::FaultyFileSystem& fs) {
         // The copy is complete by now but not yet protected. Opening it in a way that denies
         // writing and then comparing the content closes that gap: 12 bytes are found where
         // "program" has 7.
         fs.before(FsOp::OpenReadDenyWrite, name, [&] { testing::writeText(destination, "evil program"); });
       },
       "the copy at " + destination + " changed after it was written", "evil program"},
      {"the copy is cut short before it is held",
       [&](testing::FaultyFileSystem& fs) {
         // "prog" is a true beginning of "program", so comparing just the bytes present would
         // accept it; the length has to match too.
         fs.before(FsOp::OpenReadDenyWrite, name, [&] { testing::writeText(destination, "prog"); });
       },
       "the copy at " + destination + " changed after it was written", "prog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::systemFileSystem().remove(destination);
    // A new one for each row, so faults and hooks of an earlier row cannot fire again. They must
    // be set before the copy starts, since they act in the middle of it.
    testing::FaultyFileSystem fs;
    c.interfere(fs);
    RecordingLogger log;
    auto held = copySelfToTemp(source, destination, log, fs);
    ASSERT_FALSE(held);
    // rfind with position 0 can match at the very start and nowhere else, so this tests for a
    // prefix.
    EXPECT_EQ(held.error().message().rfind(c.message, 0), 0u) << held.error().message();
    if (c.kind != ErrorKind::Other) {
      EXPECT_TRUE(errorIs(held.error(), c.kind)) << held.error().message();
    }
    EXPECT_EQ(testing::readText(destination), c.left);
  }
}

#ifdef _WIN32
// Until the caller lets go, nobody can change, move or delete the copy that
// is about to be started; reading it (as starting it does) stays possible.
TEST(RelocationCopy, HeldCopyCannotBeChangedUntilItIsLetGo) {
  Sandbox box;
  const std::string source = box.path({"Updater.exe"});
  testing::writeText(source, "program");
  const std::string destination = box.path({"kaldo_updater_relocated_9.exe"});
  RecordingLogger log;
  auto held = copySelfToTemp(source, destination, log);
  ASSERT_TRUE(held) << held.error().message();
  auto& fs = platform::systemFileSystem();
  EXPECT_FALSE(fs.create(destination)) << "opened for writing";
  EXPECT_FALSE(fs.rename(destination, box.path({"moved.exe"}))) << "renamed";
  EXPECT_FALSE(fs.remove(destination)) << "deleted";
  auto reader = fs.openRead(destination);
  EXPECT_TRUE(reader) << "not readable";
  // Closed before the delete at the end of the test, which a reader still open could hinder.
  if (reader) (void)reader->close();
  EXPECT_EQ(testing::readText(destination), "program");
  // The delete that was refused above must work after this, which shows that the held handle was
  // what blocked it.
  ASSERT_TRUE(held->close());
  EXPECT_TRUE(fs.remove(destination));
}
#endif

TEST(RelocationCopy, ErrorsNameTheStepAndKeepTheCause) {
  Sandbox box;
  const std::string source = box.path({"Updater.exe"});
  testing::writeText(source, "program");
  // In the second row the source is good, so the copy gets past opening it and fails at the
  // destination. Both rows must end in NotFound, with the step's text in front and the original
  // error kept as the cause.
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

// Each relocation leaves its copy behind (it cannot delete itself while it
// runs): the next run removes those whose original process has ended, and
// nothing else.
TEST(RelocationCleanup, OnlyCopiesOfEndedRunsGo) {
  Sandbox box;
  const std::string temp = box.mkdir({"temp"});
  // Stands in for the system's process list, so the result does not depend on what runs on the
  // machine. Process 100 is running, 300 is known but has ended, and 200 is not known at all.
  testing::FakeKernel kernel;
  kernel.addProcess({.pid = 100, .imageName = "Updater.exe"});
  kernel.addProcess({.pid = 300, .imageName = "Updater.exe", .ended = true});
  // The first belongs to the running process 100. The others do not fit the pattern of prefix,
  // process number and .exe; 12345678901 is all digits but larger than a 32-bit process id can be.
  const std::vector<std::string> kept = {
      "kaldo_updater_relocated_100.exe",
      "kaldo_updater_relocated_abc.exe",
      "kaldo_updater_relocated_.exe",
      "kaldo_updater_relocated_200.exe.bak",
      "kaldo_updater_relocated_12345678901.exe",
      "kaldo_updater_relocated_-200.exe",
      "other_200.exe",
  };
  for (const auto& name : kept) testing::writeText(paths::join({temp, name}), "x");
  // An unknown process and an ended one both mean that the copy is no longer in use, so these two
  // go and the count is 2.
  for (const char* name : {"kaldo_updater_relocated_200.exe", "kaldo_updater_relocated_300.exe"}) {
    testing::writeText(paths::join({temp, name}), "old copy");
  }
  (void)box.mkdir({"temp", "kaldo_updater_relocated_400.exe"});

  RecordingLogger log;
  EXPECT_EQ(removeStaleRelocatedCopies(temp, log, platform::systemFileSystem(), {.kernel = kernel}), 2);
  std::vector<std::string> left = kept;
  // Number 400 is not a known process and the name fits, but it is a directory, so it stays.
  left.emplace_back("kaldo_updater_relocated_400.exe");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(testing::listDir(temp), left);
  EXPECT_EQ(log.messages,
            (std::vector<std::string>{
                "Removed stale relocated copy: " + paths::join({temp, "kaldo_updater_relocated_200.exe"}),
                "Removed stale relocated copy: " + paths::join({temp, "kaldo_updater_relocated_300.exe"})}));
}

// A stand-in for the relocated copy: the fake application, placed in the
// install directory as Updater.exe, records its arguments and ends with the
// status it is told.
class RelocationRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Spaces and Cyrillic letters in the path carry through the copy, the launch and both logs.
    installDir = box.mkdir({"Программы KALDO", "инсталляция 1"});
    self = testing::placeFakeApp(installDir, 0, "Updater.exe");
    temp = box.mkdir({"temp"});
    opened = openEarlyLog(temp, temp);
    options.installDir = installDir;
  }
  void TearDown() override {
    // The variables were set in the test process itself and would otherwise reach later tests.
    // fakeAppEnv is called here just for the names.
    for (const auto& [name, value] : testing::fakeAppEnv("", {})) platform::setEnv(name, "");
  }

  // Runs the check with `status` for the stand-in; the arguments are the
  // first process's, the program path first.
  std::optional<int> relocate(const std::vector<std::string>& args, int status) {
    // The settings travel through the environment, which the started copy inherits; its arguments
    // stay free for the comparison.
    for (const auto& [name, value] : testing::fakeAppEnv(box.path({"record.txt"}), {}, status)) {
      platform::setEnv(name, value);
    }
    RelocationIo io;
    // Without this the check would look at the test program's own path. The temporary folder and
    // process id set below make the copy's name predictable: kaldo_updater_relocated_4242.exe.
    io.ownExecutablePath = [this]() -> Expected<std::string> { return self; };
    io.tempDir = temp;
    io.pid = 4242;
    // No value means that the caller carries on in this process; a value is the exit status of the
    // finished copy.
    return relocateIfInstalled(args, options, log, opened.log, io);
  }
  std::vector<std::string> notes() { return testing::earlyNotes(testing::readText(opened.path)); }

  // Members are destroyed in reverse order. Keep box first, so that it outlives the early log,
  // which lies inside it.
  Sandbox box;
  std::string installDir, self, temp;
  OpenedEarlyLog opened;
  Options options;
  RecordingLogger log;
};

TEST_F(RelocationRun, CopyRunsWithTheSameArgumentsAndItsStatusComesBack) {
  // The arguments are picked to strain command-line quoting: inner quotes, an empty argument and
  // Cyrillic text. On Windows "C:\logs dir\" needs quotes for its space, and its last backslash
  // would then escape the closing quote unless doubled.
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
  // One record means that the copy was started exactly once.
  ASSERT_EQ(records.size(), 1u);
  // The first entry is the program path, which is not passed on. The added --relocated keeps the
  // copy from relocating once more.
  std::vector<std::string> expected(args.begin() + 1, args.end());
  expected.push_back("--relocated");
  EXPECT_EQ(records[0].args, expected);
  // The copy must run in the temporary folder, not in the install directory that is to be updated.
  EXPECT_EQ(paths::clean(records[0].cwd), temp);

  const std::string argList = "[" + [&] {
    std::string joined;
    // Arguments are joined by single spaces without quoting, so an empty one shows as two spaces
    // in a row: a, nothing and b give "[a  b]".
    for (const auto& a : expected) joined += (joined.empty() ? "" : " ") + a;
    return joined;
  }() + "]";
  EXPECT_EQ(log.messages.front(), "=== SELF-COPY DETECTION ===");
  // Looks for these lines in this order and allows others between them, such as those
  // copySelfToTemp writes while copying.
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

// A status of 0 must still come back as a value; taken for "not relocated", it would let the
// original go on with the update as well.
TEST_F(RelocationRun, SuccessOfTheCopyIsStatusZero) {
  const auto status = relocate({self, "--install-dir", installDir}, 0);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(log.messages.back(), "Relocated updater completed successfully");
  EXPECT_EQ(notes().back(), "SELF-COPY: relocated copy completed successfully, original exiting 0");
}

TEST_F(RelocationRun, NoRelocationWhenFlaggedOutsideOrUnknown) {
  // The flag decides alone: the program lies inside the install directory here, yet the single log
  // line shows that the paths are not even compared.
  options.relocated = true;
  EXPECT_FALSE(relocate({self}, 3).has_value());
  EXPECT_EQ(log.messages, (std::vector<std::string>{"Self-copy check: --relocated flag detected, running as relocated copy"}));
  EXPECT_EQ(notes(), (std::vector<std::string>{"SELF-COPY: --relocated flag set, running as relocated copy"}));

  options.relocated = false;
  // Turns the directory "инсталляция 1" into "инсталляция 12", which does not contain the program.
  // SetUp does not create it; the decision rests on the path text.
  options.installDir = installDir + "2";
  log.messages.clear();
  EXPECT_FALSE(relocate({self}, 3).has_value());
  EXPECT_EQ(log.messages, (std::vector<std::string>{"Self-copy check: Updater.exe NOT in install-dir, proceeding normally",
                                                    "  Updater path: " + self, "  Install dir: " + installDir + "2"}));

  log.messages.clear();
  // Calls relocateIfInstalled directly, because relocate would put a working path function in
  // place. An unknown path is a warning, not a reason to stop.
  RelocationIo io;
  io.ownExecutablePath = []() -> Expected<std::string> { return fail("no path for you"); };
  EXPECT_FALSE(relocateIfInstalled({self}, options, log, opened.log, io).has_value());
  EXPECT_EQ(log.messages, (std::vector<std::string>{
                              "WARNING: Could not determine executable path: no path for you",
                              "Proceeding without self-copy (may cause file lock if running from install-dir)"}));
  // The early log is not cleared between the three parts, so just its last note is looked at.
  EXPECT_EQ(notes().back().rfind("SELF-COPY WARNING: ", 0), 0u);
  // Covers all three parts: none of them started the fake application.
  EXPECT_TRUE(testing::readFakeAppRecords(box.path({"record.txt"})).empty());
}

TEST_F(RelocationRun, CopyFailureIsFatal) {
  // The early log was already opened in the old folder by SetUp, so what fails is creating the
  // copy.
  temp = box.path({"no such folder"});
  // The statement runs in a child process, so its exit does not end the test program. The empty
  // pattern accepts whatever is written to standard error.
  EXPECT_EXIT(relocate({self, "--install-dir", installDir}, 0), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace updater
