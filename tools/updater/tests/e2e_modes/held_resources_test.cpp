#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/file.h"
#include "platform/process.h"
#include "run/mode_support.h"
#include "support/recording_logger.h"
#include "support/sandbox.h"

// What a mode holds during the run is in the crash report's registry, so
// that an unexpected failure removes the staging directory and ends the
// lock before the report.
namespace updater {
namespace {

// What another updater gets when it tries the lock now.
std::string probeLock(const testing::Sandbox& box, const std::string& name) {
  const std::string report = box.path({name + ".txt"});
  auto probe = platform::spawnProcess(
      {.program = testing::besideTestProgram({"lock_probe.exe"}), .args = {"--report", report, "--hold-ms", "0"}});
  if (!probe) return probe.error().message();
  (void)probe->wait();
  const auto lines = testing::splitLines(testing::readText(report));
  return lines.empty() ? std::string() : lines.front();
}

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

  // Another process asks, since on Windows a refused attempt keeps the
  // object alive in the process that made it.
  EXPECT_EQ(probeLock(box, "held"), "refused: another updater instance is already running");

  cleanups.runAll();
  EXPECT_FALSE(platform::pathExists(dir));
  EXPECT_EQ(probeLock(box, "released"), "acquired");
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
