#include "bootstrap/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "platform/env.h"
#include "platform/process.h"
#include "process/kernel.h"
#include "process/start_app.h"
#include "process_test_support.h"
#include "support/fake_app.h"
#include "support/recording_logger.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Launch, MissingProgramIsTheStartErrorWithoutALine) {
  testing::Sandbox box;
  testing::RecordingLogger log;
  auto started = launchExe(box.path({"KALDO.exe"}), box.root(), log);
  ASSERT_FALSE(started);
  EXPECT_TRUE(errorIs(started.error(), ErrorKind::NotFound)) << started.error().message();
  EXPECT_TRUE(log.messages.empty());
}

TEST(Launch, MissingWorkingDirectoryIsTheStartErrorUnchangedWithoutALine) {
  testing::Sandbox box;
  testing::RecordingLogger log;
  const std::string app = testing::placeFakeApp(box.root(), 0, "app.exe");
  const std::string missing = box.path({"missing"});

  auto started = launchExe(app, missing, log);

  ASSERT_FALSE(started);
  EXPECT_TRUE(log.messages.empty());
  // The platform's own error, not wrapped in any context of launchExe's.
  auto direct = startApplication(app, missing);
  ASSERT_FALSE(direct);
  EXPECT_EQ(started.error().message(), direct.error().message());
}

// The program alone on its command line, also from a path with blanks, in
// the given working directory (not the program's folder, not the test's),
// with the updater's own environment.
TEST(Launch, StartsTheProgramWithoutArgumentsInTheWorkingDirectory) {
  testing::Sandbox box;
  testing::RecordingLogger log;
  const std::string app = testing::placeFakeApp(box.mkdir({"Program Files"}), 0, "app.exe");
  const std::string workDir = box.mkdir({"install dir"});
  const std::string record = box.path({"record.txt"});
  // Through the environment it inherits from this process.
  const testing::ScopedEnv env(testing::fakeAppEnv(record));

  auto started = launchExe(app, workDir, log);

  ASSERT_TRUE(started) << started.error().message();
  const auto records = testing::waitForFakeAppRecords(record, 1);
  ASSERT_EQ(records.size(), 1u) << "the application did not run";
  EXPECT_THAT(log.messages, ElementsAre("Started " + app + " (PID: " + std::to_string(records[0].pid) + ")"));
  EXPECT_THAT(records[0].args, IsEmpty());
  EXPECT_EQ(records[0].cwd, workDir);
}

std::string starterPath() { return testing::besideTestProgram({"app_starter.exe"}); }

// Ends the started application whatever the test's outcome.
struct TerminateOnExit {
  ~TerminateOnExit() {
    if (pid != 0) process_test::terminatePid(pid);
  }
  std::int64_t pid = 0;
};

// A starter program starts the application as the updater does and ends at
// once. The application goes on running, and none of the starter's standard
// streams reached it: its marker lines are in neither of the starter's
// output files, and it read nothing of the starter's input.
TEST(StartApplication, StartedProgramOutlivesItsStarterAndGetsNoneOfItsStreams) {
  testing::Sandbox box;
  const std::string installDir = box.mkdir({"install dir"});
  const std::string app = testing::placeFakeApp(installDir, 0, "app.exe");
  const std::string record = box.path({"record.txt"});
  const std::string out = box.path({"starter-out.txt"});
  const std::string err = box.path({"starter-err.txt"});
  testing::writeText(box.path({"starter-in.txt"}), "input meant for the starter only\n");

  platform::SpawnOptions spawn;
  spawn.program = starterPath();
  spawn.args = {app, installDir};
  spawn.workDir = box.root();
  for (const auto& [name, value] : testing::fakeAppEnv(record, 60s)) spawn.env.emplace_back(name, value);
  spawn.env.emplace_back(testing::kFakeAppStreams, "FAKE-APP-STREAM-MARKER");
  spawn.stdinPath = box.path({"starter-in.txt"});
  spawn.stdoutPath = out;
  spawn.stderrPath = err;
  auto starter = platform::spawnProcess(spawn);
  ASSERT_TRUE(starter) << starter.error().message();
  auto status = starter->wait();
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_EQ(*status, 0) << testing::readText(err);

  const auto records = testing::waitForFakeAppRecords(record, 1);
  ASSERT_EQ(records.size(), 1u) << "the application did not run";
  TerminateOnExit cleanup{records[0].pid};
  EXPECT_EQ(testing::readText(out), std::to_string(records[0].pid) + "\n");
  EXPECT_EQ(testing::readText(err), "");
  EXPECT_EQ(records[0].stdinBytes, 0);
  EXPECT_THAT(records[0].args, IsEmpty());
  EXPECT_EQ(records[0].cwd, installDir);

  // Still running, now that its starter has ended.
  Kernel& kernel = systemKernel();
  const auto opened = kernel.openProcess(Kernel::kSynchronize, static_cast<std::uint32_t>(records[0].pid));
  ASSERT_NE(opened.handle, Kernel::kNoHandle) << kernel.errorText(opened.lastError);
  EXPECT_NE(kernel.waitForSingleObject(opened.handle, 0), Kernel::kWaitObject0) << "the application has ended";
  EXPECT_TRUE(process_test::terminatePid(records[0].pid));
  cleanup.pid = 0;
  EXPECT_EQ(kernel.waitForSingleObject(opened.handle, 10000), Kernel::kWaitObject0) << "the application did not end";
  kernel.closeHandle(opened.handle);
}

}  // namespace
}  // namespace updater
