#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/file.h"
#include "process/updater_lock.h"
#include "run/mode_support.h"
#include "support/recording_logger.h"
#include "support/sandbox.h"

// What a mode holds during the run is in the crash report's registry, so
// that an unexpected failure removes the staging directory and ends the
// lock before the report.
namespace updater {
namespace {

TEST(HeldResources, LockAndStagingDirectoryAreGivenBackByTheRegistry) {
  testing::Sandbox box;
  const std::vector<std::string> args = {"Updater.exe"};
  Options options;
  EarlyLog early;
  auto logs = RunLogs::open({.logOption = box.path({"main.log"}), .tempDir = box.root(), .withStdout = false}, early);
  CleanupRegistry cleanups;
  RunContext run{args, options, "apply", logs->logger(), early, *logs, cleanups};

  HeldLock lock(run);
  auto staging = StagingDirectory::create(box.root(), cleanups);
  ASSERT_TRUE(staging) << staging.error().message();
  const std::string dir = (*staging)->path();
  EXPECT_EQ(paths::base(dir).rfind("kaldo_update_", 0), 0u) << dir;
  testing::writeText(paths::join({dir, "KALDO.exe"}), "staged");
  EXPECT_EQ(cleanups.size(), 2u);

  auto [releaseSecond, second] = acquireUpdaterMutex();
  EXPECT_FALSE(second);
  releaseSecond();

  cleanups.runAll();
  EXPECT_FALSE(platform::pathExists(dir));
  auto [releaseThird, third] = acquireUpdaterMutex();
  EXPECT_TRUE(third) << third.error().message();
  releaseThird();
}

TEST(HeldResources, GivenBackAtTheNormalEndTheyLeaveTheRegistry) {
  testing::Sandbox box;
  CleanupRegistry cleanups;
  {
    auto staging = StagingDirectory::create(box.root(), cleanups);
    ASSERT_TRUE(staging);
    const std::string dir = (*staging)->path();
    (*staging)->remove();
    EXPECT_FALSE(platform::pathExists(dir));
  }
  EXPECT_EQ(cleanups.size(), 0u);
}

}  // namespace
}  // namespace updater
