#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <chrono>

#include "platform/console.h"
#include "platform/process.h"
#include "support/fake_app.h"
#include "support/output_pipe.h"
#include "support/process_control.h"
#include "support/sandbox.h"

namespace updater {
namespace {

using namespace std::chrono_literals;

// What the updater sets for itself (SIGPIPE ignored on Linux, no error boxes
// on Windows) must not reach the programs it starts: the application and the
// relocated copy get the system's defaults.
TEST(PlatformSpawn, ChildGetsDefaultsNotTheUpdatersOwnSettings) {
  testing::Sandbox box;
  const std::string record = box.path({"record.txt"});
#ifdef _WIN32
  const UINT own = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX;
  const UINT before = SetErrorMode(own);
  ASSERT_EQ(GetErrorMode(), own);
  // Windows hands the error mode down unless told otherwise; Wine never
  // does, so there this only confirms the child's mode.
  const std::string ownSetting = "errormode=" + std::to_string(own);
#else
  platform::prepareStandardStreams();
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  ASSERT_EQ(current.sa_handler, SIG_IGN) << "the updater's own setting";
  const std::string ownSetting = "sigpipe=ignored";
#endif
  platform::SpawnOptions spawn;
  // Under a name of its own: tests that end every KALDO.exe may run meanwhile.
  spawn.program = testing::placeFakeApp(box.root(), 0, "child.exe");
  spawn.workDir = box.root();
  for (const auto& [name, value] : testing::fakeAppEnv(record)) spawn.env.emplace_back(name, value);
  auto child = platform::spawnProcess(spawn);
  ASSERT_TRUE(child) << child.error().message();
  const std::int64_t pid = child->pid();
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0);
#ifdef _WIN32
  SetErrorMode(before);
#endif

  const auto records = testing::readFakeAppRecords(record);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].inherited, ownSetting);
#ifdef _WIN32
  EXPECT_EQ(records[0].inherited, "errormode=0");
#else
  EXPECT_EQ(records[0].inherited, "sigpipe=default");
#endif
  EXPECT_EQ(records[0].pid, pid);
}

// A started program gets its standard streams and no other handle of the
// one that started it. Here the test holds a pipe's writing end that any
// child would inherit (inheritable on Windows, no close-on-exec on Linux),
// as the updater holds the pipe a caller reads its output through; once the
// test has closed it, the pipe ends at once although the child still runs.
TEST(PlatformSpawn, ChildGetsNoOtherHandleOfItsStarter) {
  const struct {
    const char* name;
    bool nullStreams;
    bool detached;
  } cases[] = {
      {"streams on the null device, as the application gets them", true, false},
      {"the starter's own streams, as the relocated copy gets them", false, false},
      {"detached without any standard stream", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Sandbox box;
    const std::string record = box.path({"record.txt"});
    testing::OutputPipe pipe(testing::OutputPipe::Writer::Inheritable);
    platform::SpawnOptions spawn;
    // Under a name of its own: tests that end every KALDO.exe may run meanwhile.
    spawn.program = testing::placeFakeApp(box.root(), 0, "child.exe");
    spawn.workDir = box.root();
    for (const auto& [name, value] : testing::fakeAppEnv(record, 60s)) spawn.env.emplace_back(name, value);
    if (c.nullStreams) spawn.stdinPath = spawn.stdoutPath = spawn.stderrPath = platform::kNullDevice;
    spawn.detached = c.detached;
    auto child = platform::spawnProcess(spawn);
    ASSERT_TRUE(child) << child.error().message();
    const auto records = testing::waitForFakeAppRecords(record, 1);
    EXPECT_EQ(records.size(), 1u) << "the child did not run";

    pipe.closeWriter();
    const auto read = pipe.readToEnd(10s);
    EXPECT_TRUE(read.ended) << "the pipe did not end: the child holds its starter's writing end";
    EXPECT_TRUE(testing::processRunning(child->pid())) << "the child ended early";
    testing::terminatePid(child->pid());
    (void)child->wait();
  }
}

// Without a file for it, a stream of the child is the starter's: what the
// child writes to its standard output reaches whoever reads the starter's,
// here a pipe, which ends with the child.
TEST(PlatformSpawn, ChildWritesToItsStartersStandardOutput) {
  testing::Sandbox box;
  const std::string record = box.path({"record.txt"});
  testing::OutputPipe pipe(testing::OutputPipe::Writer::PassedAsStandardOutput);
  platform::SpawnOptions spawn;
  spawn.program = testing::placeFakeApp(box.root(), 0, "child.exe");
  spawn.workDir = box.root();
  for (const auto& [name, value] : testing::fakeAppEnv(record)) spawn.env.emplace_back(name, value);
  spawn.env.emplace_back(testing::kFakeAppStreams, "CHILD-STREAM-MARKER");
  spawn.stdinPath = box.path({"in.txt"});
  spawn.stderrPath = box.path({"err.txt"});
  testing::writeText(spawn.stdinPath, "three");
  auto child = pipe.startWriting(spawn);
  ASSERT_TRUE(child) << child.error().message();
  pipe.closeWriter();

  const auto read = pipe.readToEnd(30s);
  EXPECT_TRUE(read.ended);
  EXPECT_EQ(read.text, "CHILD-STREAM-MARKER\n");
  EXPECT_EQ(child->wait().value_or(-1), 0);
  EXPECT_EQ(testing::readText(spawn.stderrPath), "CHILD-STREAM-MARKER\n");
  const auto records = testing::readFakeAppRecords(record);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].stdinBytes, 5);
}

}  // namespace
}  // namespace updater
