#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include "platform/console.h"
#include "platform/process.h"
#include "support/fake_app.h"
#include "support/sandbox.h"

namespace updater {
namespace {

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

}  // namespace
}  // namespace updater
