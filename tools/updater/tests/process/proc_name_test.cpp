#ifndef _WIN32
#include "process/posix/proc_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_clock.h"

// How the Linux snapshot names a process from its /proc entries, above all
// one caught between the start of its exec and its arguments.
namespace updater::posix {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A script with a long name, as its exec leaves it: comm is the script's
// name already, the arguments are not in place yet and the link is the
// interpreter's.
ProcReading scriptInItsExec() { return {"KALDO-script-wi", "", "/usr/bin/dash", false}; }
ProcReading scriptRunning() {
  return {"KALDO-script-wi", "/bin/sh\0/opt/kaldo/KALDO-script-with-a-long-name.sh\0"s, "/usr/bin/dash", false};
}

TEST(ProcName, NameOrAnotherLookFromOneReading) {
  const struct {
    const char* name;
    ProcReading reading;
    std::optional<std::string> listed;
  } cases[] = {
      {"a script in its exec needs another look", scriptInItsExec(), std::nullopt},
      {"a script in its exec, its link unreadable (another user's)", {"KALDO-script-wi", "", "", false}, std::nullopt},
      {"a running script", scriptRunning(), "KALDO-script-with-a-long-name.sh"},
      {"a program in its exec whose link names it",
       {"KALDO-helper-wi", "", "/opt/kaldo/KALDO-helper-with-a-long-name.exe", false},
       "KALDO-helper-with-a-long-name.exe"},
      {"a kernel thread never has arguments", {"kworker/u8:3-ev", "", "", true}, "kworker/u8:3-ev"},
      {"a process that named itself", {"renamed-itself-", "/usr/bin/worker\0--fast\0"s, "/usr/bin/worker", false},
       "renamed-itself-"},
      {"a short comm is whole", {"KALDO.exe", "", "", false}, "KALDO.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listedName(c.reading), c.listed);
  }
}

// The looks imageName takes, from a script of readings (the last one
// repeats), with the clock's time of each.
struct ScriptedLooks {
  std::vector<std::optional<ProcReading>> readings;
  testing::FakeClock& clock;
  std::vector<std::chrono::nanoseconds> times;

  std::optional<ProcReading> operator()() {
    times.push_back(clock.now());
    return readings[std::min(times.size(), readings.size()) - 1];
  }
};

TEST(ProcName, ProcessCaughtInItsExecIsLookedAtAgainUntilItsArgumentsShow) {
  testing::FakeClock clock;
  ScriptedLooks looks{{scriptInItsExec(), scriptInItsExec(), scriptRunning()}, clock, {}};
  EXPECT_EQ(imageName(std::ref(looks), clock), "KALDO-script-with-a-long-name.sh");
  EXPECT_EQ(looks.times.size(), 3u);
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{kExecRecheck, kExecRecheck}));
}

TEST(ProcName, SettledProcessesAndKernelThreadsTakeOneLook) {
  const ProcReading settled[] = {scriptRunning(), {"kworker/u8:3-ev", "", "", true}, {"KALDO.exe", "", "", false}};
  for (const ProcReading& reading : settled) {
    SCOPED_TRACE(reading.comm);
    testing::FakeClock clock;
    ScriptedLooks looks{{reading}, clock, {}};
    EXPECT_TRUE(imageName(std::ref(looks), clock));
    EXPECT_EQ(looks.times.size(), 1u);
    EXPECT_TRUE(clock.sleeps.empty());
  }
}

// An exec that never shows its arguments costs kExecPatience at most, and
// then the cut name stands.
TEST(ProcName, ExecThatDoesNotEndInTimeLeavesTheCutName) {
  testing::FakeClock clock;
  ScriptedLooks looks{{scriptInItsExec()}, clock, {}};
  EXPECT_EQ(imageName(std::ref(looks), clock), "KALDO-script-wi");
  ASSERT_GE(looks.times.size(), 2u);
  EXPECT_GE(looks.times.back() - looks.times.front(), kExecPatience);
  EXPECT_LT(looks.times.back() - looks.times.front(), kExecPatience + kExecRecheck);
}

TEST(ProcName, ProcessThatEndsDuringItsExecIsNotListed) {
  testing::FakeClock clock;
  ScriptedLooks looks{{scriptInItsExec(), std::nullopt}, clock, {}};
  EXPECT_EQ(imageName(std::ref(looks), clock), std::nullopt);
  EXPECT_EQ(looks.times.size(), 2u);
}

}  // namespace
}  // namespace updater::posix
#endif
