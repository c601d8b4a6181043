#include "process/kernel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "base/paths.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "support/fake_app.h"
#include "support/sandbox.h"

// The system's kernel calls against real processes and named objects.
namespace updater {
namespace {

#ifdef _WIN32
constexpr std::uint32_t kNoSuchProcessError = 87;  // ERROR_INVALID_PARAMETER
constexpr int kKilledStatus = 1;                   // the exit code TerminateProcess was given
#else
constexpr std::uint32_t kNoSuchProcessError = ESRCH;
constexpr int kKilledStatus = 128 + 9;  // SIGKILL
#endif

// Every entry of a fresh snapshot, walked with one record as process
// control does.
std::vector<Kernel::ProcessEntry> snapshot(Kernel& kernel) {
  std::vector<Kernel::ProcessEntry> entries;
  const Kernel::Result snap = kernel.createProcessSnapshot();
  if (snap.handle == Kernel::kInvalidHandle) {
    ADD_FAILURE() << "snapshot: " << kernel.errorText(snap.lastError);
    return entries;
  }
  Kernel::ProcessEntry entry;
  for (bool more = kernel.firstProcess(snap.handle, entry); more; more = kernel.nextProcess(snap.handle, entry)) {
    entries.push_back(entry);
  }
  // The end stays the end.
  EXPECT_FALSE(kernel.nextProcess(snap.handle, entry));
  kernel.closeHandle(snap.handle);
  return entries;
}

// The names a fresh snapshot lists the process under (none when it is not
// listed).
std::vector<std::string> listedNames(Kernel& kernel, std::int64_t pid) {
  std::vector<std::string> names;
  for (const auto& e : snapshot(kernel)) {
    if (e.processId == pid) names.push_back(e.exeFile);
  }
  return names;
}

TEST(Kernel, OpenProcessWithoutAProcessGivesNoHandleAndTheSystemsText) {
  Kernel& kernel = systemKernel();
  struct Case {
    std::string name;
    std::uint32_t pid;
  };
  std::vector<Case> cases = {
      // Above Linux's largest process id; on Windows an id of a handle-table
      // slot far beyond any in use.
      {"an id never handed out", 0x7FFFFFFCu},
  };
#ifndef _WIN32
  // Linux frees the id of a child when it is reaped. (Wine keeps an ended
  // process openable for about half a second after its last handle closed.)
  {
    testing::Sandbox box;
    platform::SpawnOptions spawn;
    spawn.program = testing::placeFakeApp(box.root(), 0, "krn-reaped.exe");
    auto child = platform::spawnProcess(spawn);
    ASSERT_TRUE(child) << child.error().message();
    const auto pid = static_cast<std::uint32_t>(child->pid());
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error().message();
    cases.push_back({"a child that has ended and been reaped", pid});
  }
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint32_t access : {Kernel::kSynchronize, Kernel::kProcessTerminate}) {
      const Kernel::Result opened = kernel.openProcess(access, c.pid);
      EXPECT_EQ(opened.handle, Kernel::kNoHandle);
      EXPECT_EQ(opened.lastError, kNoSuchProcessError);
      EXPECT_FALSE(kernel.errorText(opened.lastError).empty());
    }
  }
}

TEST(Kernel, SnapshotListsThisProcessUnderItsFileName) {
  auto self = platform::ownExecutablePath();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(listedNames(systemKernel(), platform::ownPid()), std::vector<std::string>{paths::base(*self)});
}

// A running program is listed under the file name it was started from, can
// be waited for and ended, and is no longer listed once it has ended: also
// before its parent has reaped it, and also when its file was renamed while
// it ran (the updater moves a running KALDO.exe aside).
TEST(Kernel, RunningProgramIsListedWaitedForAndEnded) {
  struct Case {
    const char* fileName;
    bool renameWhileRunning;
  };
  const Case cases[] = {
      {"krn-app.exe", false},
      // The longest name Linux keeps whole in a process's comm.
      {"krn-app-15b.exe", false},
      {"KALDO-helper-with-a-long-name.exe", false},
      {"krn-app.exe", true},
      {"KALDO-helper-with-a-long-name.exe", true},
  };
  Kernel& kernel = systemKernel();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fileName) + (c.renameWhileRunning ? ", renamed while running" : ""));
    testing::Sandbox box;
    const std::string record = box.path({"record.txt"});
    platform::SpawnOptions spawn;
    spawn.program = testing::placeFakeApp(box.root(), 0, c.fileName);
    spawn.workDir = box.root();
    spawn.stdinPath = spawn.stdoutPath = spawn.stderrPath = platform::kNullDevice;
    for (const auto& [name, value] : testing::fakeAppEnv(record, std::chrono::seconds(60))) {
      spawn.env.emplace_back(name, value);
    }
    auto child = platform::spawnProcess(spawn);
    ASSERT_TRUE(child) << child.error().message();
    const auto pid = static_cast<std::uint32_t>(child->pid());
    ASSERT_EQ(testing::waitForFakeAppRecords(record, 1).size(), 1u) << "the program did not start";
    if (c.renameWhileRunning) {
      auto renamed = platform::systemFileSystem().rename(spawn.program, spawn.program + ".old");
      ASSERT_TRUE(renamed) << renamed.error().message();
    }

    EXPECT_EQ(listedNames(kernel, pid), std::vector<std::string>{c.fileName});

    const Kernel::Result opened = kernel.openProcess(Kernel::kSynchronize | Kernel::kProcessTerminate, pid);
    ASSERT_NE(opened.handle, Kernel::kNoHandle) << kernel.errorText(opened.lastError);
    EXPECT_EQ(kernel.waitForSingleObject(opened.handle, 0), Kernel::kWaitTimeout);
    kernel.terminateProcess(opened.handle, 1);
    EXPECT_EQ(kernel.waitForSingleObject(opened.handle, 20000), Kernel::kWaitObject0);
    // Ended, while this handle (Windows) or the unreaped zombie (Linux)
    // still keeps the process object.
    EXPECT_EQ(listedNames(kernel, pid), std::vector<std::string>{});
    kernel.closeHandle(opened.handle);

    auto status = child->wait();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, kKilledStatus);
    EXPECT_EQ(listedNames(kernel, pid), std::vector<std::string>{});
  }
}

#ifndef _WIN32
// A script is listed under the script's file name, not its interpreter's,
// with or without an option for the interpreter.
TEST(Kernel, ScriptIsListedUnderTheScriptsFileName) {
  const char* const interpreterLines[] = {"#!/bin/sh", "#!/bin/sh -e"};
  Kernel& kernel = systemKernel();
  for (const char* interpreter : interpreterLines) {
    SCOPED_TRACE(interpreter);
    testing::Sandbox box;
    const std::string script = box.path({"KALDO-script-with-a-long-name.sh"});
    const std::string running = box.path({"running"});
    // Short sleeps: the one running when the shell is killed ends soon after.
    testing::writeText(script, std::string(interpreter) + "\n: > '" + running + "'\nwhile :; do sleep 0.1; done\n");
    ASSERT_TRUE(platform::makeExecutable(script));
    platform::SpawnOptions spawn;
    spawn.program = script;
    spawn.stdinPath = spawn.stdoutPath = spawn.stderrPath = platform::kNullDevice;
    auto child = platform::spawnProcess(spawn);
    ASSERT_TRUE(child) << child.error().message();
    // Once it runs: how a process caught in its exec is named is tested
    // on its own (proc_name_test.cpp).
    EXPECT_TRUE(testing::waitForFile(running)) << "the script did not start";

    EXPECT_EQ(listedNames(kernel, child->pid()), std::vector<std::string>{"KALDO-script-with-a-long-name.sh"});

    const auto pid = static_cast<std::uint32_t>(child->pid());
    const Kernel::Result opened = kernel.openProcess(Kernel::kProcessTerminate, pid);
    ASSERT_NE(opened.handle, Kernel::kNoHandle) << kernel.errorText(opened.lastError);
    kernel.terminateProcess(opened.handle, 1);
    kernel.closeHandle(opened.handle);
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, kKilledStatus);
  }
}
#endif

// The named object exists while any handle to it is open, and a second
// creation then gets a handle of its own with the already-exists code.
TEST(Kernel, NamedObjectExistsWhileAHandleIsOpen) {
  Kernel& kernel = systemKernel();
  // A name of this test alone: the updater's lock may be in use meanwhile.
  const std::string name = "Global\\KaldoKernelTest-" + std::to_string(platform::ownPid());

  const Kernel::Result first = kernel.createMutex(name);
  ASSERT_NE(first.handle, Kernel::kNoHandle) << kernel.errorText(first.lastError);
  EXPECT_NE(first.lastError, Kernel::kErrorAlreadyExists);

  const Kernel::Result second = kernel.createMutex(name);
  ASSERT_NE(second.handle, Kernel::kNoHandle) << kernel.errorText(second.lastError);
  EXPECT_NE(second.handle, first.handle);
  EXPECT_EQ(second.lastError, Kernel::kErrorAlreadyExists);

  kernel.closeHandle(second.handle);
  kernel.closeHandle(first.handle);
  const Kernel::Result again = kernel.createMutex(name);
  ASSERT_NE(again.handle, Kernel::kNoHandle) << kernel.errorText(again.lastError);
  EXPECT_NE(again.lastError, Kernel::kErrorAlreadyExists);
  kernel.closeHandle(again.handle);
}

}  // namespace
}  // namespace updater
