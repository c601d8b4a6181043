/*
 * Checks forceTerminateByName by the lines it logs, the kernel calls it makes and the time it
 * takes. The ForceTerminate tests run it in a World, whose fake kernel, clock and logger share one
 * time scale, so a scripted process can linger, refuse to open or appear late at a chosen moment.
 * They pin down one full walk that terminates the matches, then a 300 ms sleep before each
 * confirming snapshot, until one lists no match, one fails or the drain time is used up. The
 * ForceTerminateSystem tests repeat the basic cases with real processes.
 */
#include "process/terminate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "process_test_support.h"
#include "support/fake_app.h"
#include "support/fake_clock.h"
#include "support/fake_kernel.h"
#include "support/sandbox.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using process_test::TimedLogger;
using testing::FakeKernel;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using Process = FakeKernel::Process;
using Requests = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The tests compare whole log lines, leading blanks and dashes included, so a change of wording in
// the operation has to be made in these builders too.
std::string scanning(const std::string& name) {
  return "=== FORCE-TERMINATE: scanning for residual '" + name + "' processes ===";
}
std::string found(std::int64_t pid, const std::string& name) {
  return "  Found residual PID " + std::to_string(pid) + " (" + name + ") — sending TerminateProcess";
}
std::string couldNotOpen(std::int64_t pid) {
  return "  Could not open PID " + std::to_string(pid) + " (may already be gone)";
}
std::string noResidual(const std::string& name) {
  return "  No residual '" + name + "' processes found — nothing to kill";
}
std::string sent(int count) {
  return "  Sent TerminateProcess to " + std::to_string(count) + " residual process(es). Waiting for handle drain...";
}
std::string confirmedDead(const std::string& name) {
  return "  All '" + name + "' processes confirmed dead — proceeding";
}
// Expected on three paths: the drain time ran out, a confirming snapshot failed, or the drain time
// was zero or less from the start.
std::string drainTimedOut(const std::string& name) {
  return "  WARNING: timeout waiting for '" + name + "' to disappear — proceeding anyway";
}
std::string snapshotFailed(const std::string& text) {
  return "  WARNING: CreateToolhelp32Snapshot failed (" + text + ") — skipping force-terminate";
}

// The sleeps expected for `count` polls. Each poll sleeps first and looks afterwards, so polls(2)
// stands for looks at 300 ms and 600 ms.
std::vector<std::chrono::nanoseconds> polls(int count) { return std::vector<std::chrono::nanoseconds>(count, 300ms); }

// The scripted kernel on a fake clock, so that the polls take no time.
// Every handle the operation opened, snapshots included, must be closed
// again, and never one it did not get.
struct World {
  // In the looped tests the World is built after SCOPED_TRACE and so destroyed before it, which
  // lets a failure reported here still carry the name of its case.
  ~World() {
    EXPECT_THAT(kernel.openHandles(), IsEmpty()) << "handles left open";
    EXPECT_EQ(kernel.misuses(), 0) << ::testing::PrintToString(kernel.calls);
  }
  void run(std::string_view name = "KALDO.exe", std::chrono::nanoseconds drain = 3s) {
    forceTerminateByName(name, drain, log, ProcessIo{kernel, clock});
  }

  // Declared first because kernel and log are both constructed from it; log keeps a reference and
  // reads it for each line.
  testing::FakeClock clock;
  FakeKernel kernel{clock};
  TimedLogger log{clock};
};

TEST(ForceTerminate, NothingToKillWhenNoNameMatches) {
  struct Case {
    const char* what;
    std::vector<Process> processes;
  };
  // Apart from two plainly different names, each entry would slip through a looser comparison: by
  // prefix, by substring, with blanks trimmed or without the extension.
  const Case cases[] = {
      {"no processes", {}},
      {"other names",
       {{.pid = 4, .imageName = "explorer.exe"},
        {.pid = 8, .imageName = "Updater.exe"},
        {.pid = 12, .imageName = "KALDO.exe.old"},
        {.pid = 16, .imageName = "KALDO"},
        {.pid = 20, .imageName = "KALDO.exe "},
        {.pid = 24, .imageName = "MyKALDO.exe"},
        {.pid = 28, .imageName = "KALDO.ex"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    for (const auto& p : c.processes) w.kernel.addProcess(p);

    w.run();

    EXPECT_THAT(w.log.lines, ElementsAre(scanning("KALDO.exe"), noResidual("KALDO.exe")));
    EXPECT_THAT(w.clock.sleeps, IsEmpty()) << "no poll";
    EXPECT_EQ(w.kernel.callCount("CreateToolhelp32Snapshot"), 1);
    EXPECT_EQ(w.kernel.callCount("OpenProcess"), 0);
    // With no match the single walk reads to the end of the list: 0 entries in the first case, 7
    // in the second.
    EXPECT_EQ(w.kernel.entriesRead, std::vector<int>{static_cast<int>(c.processes.size())});
  }
}

// Both instances are terminated with exit code 1, the others left alone,
// and the all-clear comes after the first poll in which neither is listed.
TEST(ForceTerminate, TerminatesEveryInstanceAndConfirmsTheyAreGone) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds firstLingers, secondLingers;
    int polls;
  };
  // Polls look at 300, 600 and 900 ms. A process lingering 500 ms is still listed at 300 and gone
  // at 600, hence 2 polls; one lingering 700 ms is still listed at 600 and gone at 900, hence 3.
  const Case cases[] = {
      {"both gone at once", 0s, 0s, 1},
      {"the second lingers 500 ms", 0s, 500ms, 2},
      {"the first lingers 700 ms", 700ms, 0s, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.kernel.addProcess({.pid = 100, .imageName = "explorer.exe"});
    w.kernel.addProcess({.pid = 200, .imageName = "KALDO.exe", .exitDelay = c.firstLingers});
    w.kernel.addProcess({.pid = 300, .imageName = "Updater.exe"});
    w.kernel.addProcess({.pid = 400, .imageName = "KALDO.exe", .exitDelay = c.secondLingers});

    w.run();

    EXPECT_THAT(w.log.lines, ElementsAre(scanning("KALDO.exe"), found(200, "KALDO.exe"), found(400, "KALDO.exe"),
                                         sent(2), confirmedDead("KALDO.exe")));
    // timeOf returns nothing when no line has this prefix, and an empty optional equals no
    // duration, so a missing confirmation fails here as well.
    EXPECT_EQ(w.log.timeOf("  All"), 300ms * c.polls);
    EXPECT_EQ(w.clock.sleeps, polls(c.polls));
    EXPECT_EQ(w.kernel.terminateRequests, (Requests{{200, 1}, {400, 1}}));
    EXPECT_THAT(w.kernel.calls, Contains("OpenProcess(0x1, 200)"));
    EXPECT_THAT(w.kernel.calls, Contains("OpenProcess(0x1, 400)"));
    EXPECT_TRUE(w.kernel.running(100));
    EXPECT_TRUE(w.kernel.running(300));
    // The first match is the second entry and the other the fourth, so a walk that stopped at a
    // match would miss an instance.
    EXPECT_EQ(w.kernel.entriesRead.front(), 4) << "the first walk reads every entry";
  }
}

// The name is matched under case folding; the line shows the entry's own
// spelling, the other lines the name asked for.
TEST(ForceTerminate, MatchesWithoutRegardToLetterCase) {
  struct Case {
    std::string asked, listed;
  };
  // The Cyrillic pair differs in case outside ASCII, so folding only A to Z would leave that
  // process unmatched.
  const Case cases[] = {
      {"KALDO.exe", "kaldo.EXE"},
      {"KALDO.exe", "Kaldo.Exe"},
      {"kaldo.exe", "KALDO.EXE"},
      {"КАЛДО.exe", "калдо.EXE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed);
    World w;
    w.kernel.addProcess({.pid = 200, .imageName = c.listed});

    w.run(c.asked);

    EXPECT_THAT(w.log.lines,
                ElementsAre(scanning(c.asked), found(200, c.listed), sent(1), confirmedDead(c.asked)));
    EXPECT_EQ(w.kernel.terminateRequests, (Requests{{200, 1}}));
  }
}

// Two different open errors give the same line. As nothing was opened, the operation ends with the
// no-residual line instead of reporting a count of 0, and it does not poll, although both
// processes are still listed.
TEST(ForceTerminate, MatchesThatCannotBeOpenedAreSkippedAndNotCounted) {
  World w;
  w.kernel.addProcess({.pid = 200, .imageName = "KALDO.exe", .openError = FakeKernel::kErrorAccessDenied});
  w.kernel.addProcess({.pid = 400, .imageName = "KALDO.exe", .openError = FakeKernel::kErrorInvalidParameter});

  w.run();

  EXPECT_THAT(w.log.lines, ElementsAre(scanning("KALDO.exe"), found(200, "KALDO.exe"), couldNotOpen(200),
                                       found(400, "KALDO.exe"), couldNotOpen(400), noResidual("KALDO.exe")));
  EXPECT_EQ(w.kernel.callCount("TerminateProcess"), 0);
  EXPECT_THAT(w.clock.sleeps, IsEmpty()) << "no poll";
}

// Only the opened process counts; whether the unopened one holds up the
// all-clear depends on whether it is still listed.
TEST(ForceTerminate, OneOpenedOneNot) {
  struct Case {
    const char* what;
    Process unopened;
    std::string last;
    std::chrono::nanoseconds lastAt;
  };
  // PID 400 goes as soon as it is terminated, so PID 200 alone decides the outcome. Refused, it
  // stays listed through every poll up to 3 s. Ending at 100 ms, it is still seen by the scan at 0
  // but no longer by the first poll at 300 ms.
  const Case cases[] = {
      {"refused and still running",
       {.pid = 200, .imageName = "KALDO.exe", .openError = FakeKernel::kErrorAccessDenied},
       drainTimedOut("KALDO.exe"),
       3s},
      {"gone meanwhile",
       {.pid = 200, .imageName = "KALDO.exe", .endsAt = 100ms, .openError = FakeKernel::kErrorInvalidParameter},
       confirmedDead("KALDO.exe"),
       300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.kernel.addProcess(c.unopened);
    w.kernel.addProcess({.pid = 400, .imageName = "KALDO.exe"});

    w.run();

    EXPECT_THAT(w.log.lines, ElementsAre(scanning("KALDO.exe"), found(200, "KALDO.exe"), couldNotOpen(200),
                                         found(400, "KALDO.exe"), sent(1), c.last));
    EXPECT_EQ(w.log.times.back(), c.lastAt);
    EXPECT_EQ(w.kernel.terminateRequests, (Requests{{400, 1}}));
  }
}

// A process that survives TerminateProcess keeps the polls going until the
// drain timeout; they only look, they terminate nothing more, and each stops
// reading at the first match.
TEST(ForceTerminate, ProcessThatOutlivesItsTerminationTimesOut) {
  struct Case {
    std::chrono::nanoseconds drain;
    int polls;
  };
  // The deadline is checked between polls and the sleep is not shortened to fit it. With 1 s, the
  // poll at 900 ms is still too early to stop, so a fourth follows and the warning comes at 1.2 s.
  // Even 1 ns allows one full poll.
  const Case cases[] = {{3s, 10}, {1s, 4}, {300ms, 1}, {1ns, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(goDuration(c.drain));
    World w;
    // Added before the two others so that it is the first entry of each snapshot; the counts of
    // entries read below depend on this order.
    w.kernel.addProcess({.pid = 200, .imageName = "KALDO.exe", .immortal = true});
    w.kernel.addProcess({.pid = 100, .imageName = "explorer.exe"});
    w.kernel.addProcess({.pid = 300, .imageName = "Updater.exe"});

    w.run("KALDO.exe", c.drain);

    EXPECT_THAT(w.log.lines, ElementsAre(scanning("KALDO.exe"), found(200, "KALDO.exe"), sent(1),
                                         drainTimedOut("KALDO.exe")));
    EXPECT_EQ(w.log.times.back(), 300ms * c.polls);
    EXPECT_EQ(w.clock.sleeps, polls(c.polls));
    EXPECT_EQ(w.kernel.terminateRequests, (Requests{{200, 1}}));
    // One element for the first walk and one for each poll. The first walk reads all 3 entries,
    // while a poll stops at entry 1, which already proves that the name is still listed.
    std::vector<int> read(static_cast<std::size_t>(c.polls) + 1, 1);
    read.front() = 3;
    EXPECT_EQ(w.kernel.entriesRead, read);
    EXPECT_TRUE(w.kernel.running(200));
  }
}

// A process that starts under the name after the first walk is not
// terminated; it keeps the polls going until the deadline.
TEST(ForceTerminate, LateStarterIsNotTerminatedButHoldsUpTheAllClear) {
  World w;
  w.kernel.addProcess({.pid = 200, .imageName = "KALDO.exe"});
  // The hook sees the time after the sleep, so PID 500 is there before the first poll takes its
  // snapshot. PID 200 is gone by then, and without the newcomer that poll would give the
  // all-clear.
  w.clock.onSleep = [&](std::chrono::nanoseconds now) {
    if (now == 300ms) w.kernel.addProcess({.pid = 500, .imageName = "KALDO.exe"});
  };

  w.run();

  EXPECT_THAT(w.log.lines,
              ElementsAre(scanning("KALDO.exe"), found(200, "KALDO.exe"), sent(1), drainTimedOut("KALDO.exe")));
  EXPECT_EQ(w.kernel.terminateRequests, (Requests{{200, 1}}));
  EXPECT_TRUE(w.kernel.running(500));
  EXPECT_EQ(w.clock.sleeps, polls(10));
}

TEST(ForceTerminate, FailedFirstSnapshotSkipsEverything) {
  World w;
  w.kernel.addProcess({.pid = 200, .imageName = "KALDO.exe"});
  // Snapshots are numbered from 1, and number 1 is the scan's own. Without it there is no list to
  // act on, so the matching process must be left running and no poll may follow.
  w.kernel.failingSnapshots = {1};
  w.kernel.snapshotError = FakeKernel::kErrorAccessDenied;

  w.run();

  EXPECT_THAT(w.log.lines, ElementsAre(scanning("KALDO.exe"), snapshotFailed("Access is denied.")));
  EXPECT_EQ(w.kernel.callCount("OpenProcess"), 0);
  EXPECT_EQ(w.kernel.callCount("CloseHandle"), 0) << "INVALID_HANDLE_VALUE is no handle to close";
  EXPECT_TRUE(w.kernel.running(200));
  EXPECT_THAT(w.clock.sleeps, IsEmpty());
}

// A failed snapshot while confirming ends the polls with the timeout warning
// at once, well before the deadline.
TEST(ForceTerminate, FailedConfirmationSnapshotGivesTheTimeoutWarning) {
  struct Case {
    const char* what;
    int failingSnapshot;
    std::chrono::nanoseconds lingers;
    int polls;
  };
  // A failed snapshot must not pass for an empty one: in both cases the process has already gone
  // when the snapshot fails, yet the warning is expected. Snapshot 2 belongs to the poll at 300
  // ms, snapshot 3 to the one at 600 ms.
  const Case cases[] = {
      {"the first poll's", 2, 0s, 1},
      {"the second poll's, after one that still listed it", 3, 500ms, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.kernel.addProcess({.pid = 200, .imageName = "KALDO.exe", .exitDelay = c.lingers});
    w.kernel.failingSnapshots = {c.failingSnapshot};

    w.run();

    EXPECT_THAT(w.log.lines,
                ElementsAre(scanning("KALDO.exe"), found(200, "KALDO.exe"), sent(1), drainTimedOut("KALDO.exe")));
    EXPECT_EQ(w.log.times.back(), 300ms * c.polls);
    EXPECT_EQ(w.clock.sleeps, polls(c.polls));
    // The failing snapshot is the last one taken, so its number is also the total; a retry would
    // raise the count.
    EXPECT_EQ(w.kernel.callCount("CreateToolhelp32Snapshot"), c.failingSnapshot);
  }
}

TEST(ForceTerminate, DrainTimeoutOfZeroOrLessWarnsWithoutAPoll) {
  // The -3s is converted by hand because a braced list in a range-for needs elements of one type,
  // and 3s alone is in seconds.
  for (const std::chrono::nanoseconds drain : {0ns, -1ns, std::chrono::nanoseconds(-3s)}) {
    SCOPED_TRACE(drain.count());
    World w;
    w.kernel.addProcess({.pid = 200, .imageName = "KALDO.exe"});

    w.run("KALDO.exe", drain);

    EXPECT_THAT(w.log.lines,
                ElementsAre(scanning("KALDO.exe"), found(200, "KALDO.exe"), sent(1), drainTimedOut("KALDO.exe")));
    EXPECT_THAT(w.clock.sleeps, IsEmpty());
    // The only snapshot is the scan's. The process was terminated and is gone, but nothing looked
    // again, so the operation cannot claim that it is dead.
    EXPECT_EQ(w.kernel.callCount("CreateToolhelp32Snapshot"), 1);
    EXPECT_EQ(w.kernel.terminateRequests, (Requests{{200, 1}}));
  }
}

// Against the system: real fake applications under the real kernel calls.
// These end every process named KALDO.exe on the machine.
class ForceTerminateSystem : public ::testing::Test {
 protected:
  // Starts the fake application under `name` and waits until it runs (its
  // record is there), so that the scan sees it under its own image name.
  process_test::WatchedProcess& start(const std::string& name) {
    // Each application gets its own directory, numbered by those started before it, so two
    // instances of one name share neither the program file nor the record that the wait below
    // reads.
    const std::string dir = box.mkdir({"app" + std::to_string(apps.size())});
    const std::string record = paths::join({dir, "record.txt"});
    apps.push_back(std::make_unique<process_test::WatchedProcess>(
        process_test::fakeAppSpawn(testing::placeFakeApp(dir, 0, name), dir, record, 60s)));
    // ASSERT macros need a function returning void, so a failed start is only recorded here; the
    // tests check HasFailure before they go on.
    EXPECT_EQ(testing::waitForFakeAppRecords(record, 1).size(), 1u) << name << " did not start";
    // The vector holds pointers, so a reference returned earlier stays valid when a later start
    // makes the vector grow.
    return *apps.back();
  }

  // Members are destroyed in reverse order: apps goes first, terminating what still runs and
  // waiting for it, while the sandbox with the program files still exists.
  testing::Sandbox box;
  TimedLogger log{platform::systemClock()};
  std::vector<std::unique_ptr<process_test::WatchedProcess>> apps;
};

#ifdef _WIN32
constexpr int kTerminatedStatus = 1;  // TerminateProcess's exit code
#else
// A process killed by a signal has no exit code of its own; the status expected for it is 128 plus
// the signal number, here 137.
constexpr int kTerminatedStatus = 128 + 9;  // SIGKILL
#endif

TEST_F(ForceTerminateSystem, TwoRunningInstancesAreTerminatedAndConfirmedDead) {
  auto& first = start("KALDO.exe");
  auto& second = start("KALDO.exe");
  ASSERT_FALSE(::testing::Test::HasFailure());

  forceTerminateByName("KALDO.exe", 3s, log);

  // Asserted, since the lines below index up to 4. Another KALDO.exe running on the machine would
  // add a line and fail the test here.
  ASSERT_EQ(log.lines.size(), 5u) << ::testing::PrintToString(log.lines);
  EXPECT_EQ(log.lines[0], scanning("KALDO.exe"));
  // The two PIDs are accepted in either order, as the test does not rely on the snapshot listing
  // processes in the order they were started.
  EXPECT_THAT((std::vector<std::string>{log.lines[1], log.lines[2]}),
              UnorderedElementsAre(found(first.pid(), "KALDO.exe"), found(second.pid(), "KALDO.exe")));
  EXPECT_EQ(log.lines[3], sent(2));
  EXPECT_EQ(log.lines[4], confirmedDead("KALDO.exe"));
  EXPECT_GE(log.times[4] - log.times[3], 300ms) << "confirmed before the first poll";
  // The log only shows that the name left the snapshot; the status from the watcher shows that the
  // process was killed and did not finish by itself.
  EXPECT_EQ(first.waitForEnd(10s), kTerminatedStatus);
  EXPECT_EQ(second.waitForEnd(10s), kTerminatedStatus);
}

TEST_F(ForceTerminateSystem, NameInOtherLetterCaseIsMatched) {
  auto& app = start("kaldo.EXE");
  ASSERT_FALSE(::testing::Test::HasFailure());

  forceTerminateByName("KALDO.exe", 3s, log);

  EXPECT_THAT(log.lines, ElementsAre(scanning("KALDO.exe"), found(app.pid(), "kaldo.EXE"), sent(1),
                                     confirmedDead("KALDO.exe")));
  EXPECT_EQ(app.waitForEnd(10s), kTerminatedStatus);
}

TEST_F(ForceTerminateSystem, NoneRunning) {
  // A process under another name is no match.
  auto& other = start("app.exe");
  ASSERT_FALSE(::testing::Test::HasFailure());

  forceTerminateByName("KALDO.exe", 3s, log);

  EXPECT_THAT(log.lines, ElementsAre(scanning("KALDO.exe"), noResidual("KALDO.exe")));
  // Checked without waiting: endedAt stays empty until the watcher has seen the process end.
  EXPECT_FALSE(other.endedAt()) << "a process of another name was ended";
}

}  // namespace
}  // namespace updater
