#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "support/mode_fixture.h"
#include "support/output_pipe.h"

// A caller that reads the updater's output through a pipe, as a script or a
// program that shows it does: the output ends when the updater ends, even
// though the application it restarted goes on running.
namespace updater::modes_test {
namespace {

using namespace std::chrono_literals;

// Ends the restarted application whatever the test's outcome, before its
// sandbox goes.
struct EndApplication {
  ~EndApplication() {
    if (pid == 0 || !terminatePid(pid)) return;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (processRunning(pid) && std::chrono::steady_clock::now() < deadline) platform::sleepFor(20ms);
  }
  std::int64_t pid = 0;
};

TEST(CallerPipeE2E, OutputEndsWithTheUpdaterWhileTheRestartedApplicationRuns) {
  const struct {
    const char* name;
    bool fromInstall;  // the install's own updater, which runs a relocated copy
  } cases[] = {
      {"the build's updater", false},
      {"the install's updater and its relocated copy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const std::string install = box.mkdir({"install"});
    Tree tree = oldInstallTree();
    if (c.fromInstall) tree.emplace_back("Updater.exe", testing::readText(testing::updaterExePath()));
    testing::makeTree(install, testing::sorted(tree));
    for (const auto& [name, content] : tree) {
      if (name.ends_with(".exe")) (void)platform::makeExecutable(paths::join({install, name}));
    }
    const std::string package = box.path({"release.zip"});
    testing::writeText(package, releaseArchive(newRelease()));
    const std::string appRecord = box.path({"app-record.txt"});

    // The application stays long after the updater.
    platform::SpawnOptions spawn = testing::attachedUpdaterSpawn(
        box, {"--install-dir", install, "--package", package, "--wait-pid", "0"}, testing::fakeAppEnv(appRecord, 120s));
    if (c.fromInstall) spawn.program = paths::join({install, "Updater.exe"});
    spawn.stdoutPath.clear();
    testing::OutputPipe pipe(testing::OutputPipe::Writer::PassedAsStandardOutput);
    auto updater = pipe.startWriting(spawn);
    ASSERT_TRUE(updater) << updater.error().message();
    pipe.closeWriter();

    std::optional<std::chrono::steady_clock::time_point> updaterEnded;
    const auto read = pipe.readToEnd([&] {
      const auto now = std::chrono::steady_clock::now();
      if (!updaterEnded && !processRunning(updater->pid())) updaterEnded = now;
      return !updaterEnded || now - *updaterEnded < 30s;
    });
    const auto records = testing::waitForFakeAppRecords(appRecord, 1);
    EndApplication app{records.empty() ? 0 : records[0].pid};
    const bool appRunning = app.pid != 0 && processRunning(app.pid);
    EXPECT_TRUE(read.ended) << "the updater's output did not end within 30 s of the updater's end"
                            << (appRunning ? "; the restarted application still runs and keeps the pipe open" : "");
    EXPECT_EQ(updater->wait().value_or(-1), 0) << read.text << testing::readText(box.path({"stderr.txt"}));
    ASSERT_EQ(records.size(), 1u) << "the application was not restarted";
    EXPECT_TRUE(appRunning) << "the restarted application ended";

    // The caller got all of it, the relocated copy's lines as well.
    const auto lines = testing::loggerMessages(read.text);
    std::vector<std::string> expected = {"=== RESTART PHASE ===",
                                         "Successfully started KALDO (PID: " + std::to_string(app.pid) + ")",
                                         "Updater finished successfully"};
    if (c.fromInstall) {
      expected.insert(expected.begin(), {"=== SELF-COPY DETECTION ===", "Relocated: true"});
      expected.push_back("Relocated updater completed successfully");
    }
    testing::expectInOrder(lines, expected);
  }
}

}  // namespace
}  // namespace updater::modes_test
