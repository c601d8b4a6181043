#include "process/wait_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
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
using ::testing::ElementsAre;
using ::testing::Each;

constexpr std::uint32_t kPid = 4242;
const std::string kOpening = "Opening process handle for PID 4242...";
const std::string kExited = "Process 4242 exited";

std::string stillWaiting(const std::string& left) {
  return "Still waiting for PID 4242 (timeout in " + left + ")...";
}

// The scripted kernel on a fake clock, so that waits take no time. Every
// handle the wait opened must be closed again, whatever the outcome.
struct World {
  ~World() {
    EXPECT_THAT(kernel.openHandles(), ::testing::IsEmpty()) << "handles left open";
    EXPECT_EQ(kernel.misuses(), 0) << ::testing::PrintToString(kernel.calls);
  }
  Status wait(std::int64_t pid, std::chrono::nanoseconds timeout) {
    return waitForProcess(pid, timeout, log, ProcessIo{kernel, clock});
  }

  testing::FakeClock clock;
  FakeKernel kernel{clock};
  TimedLogger log{clock};
};

TEST(WaitForProcess, ProcessThatCannotBeOpenedCountsAsEnded) {
  struct Case {
    const char* what;
    bool exists;
    std::uint32_t openError;
    std::string errorText;
  };
  const Case cases[] = {
      {"no process has the id", false, 0, "The parameter is incorrect."},
      {"access refused", true, FakeKernel::kErrorAccessDenied, "Access is denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    if (c.exists) w.kernel.addProcess({.pid = kPid, .imageName = "KALDO.exe", .openError = c.openError});

    auto waited = w.wait(kPid, 120s);

    EXPECT_TRUE(waited) << waited.error().message();
    EXPECT_THAT(w.log.lines,
                ElementsAre(kOpening, "OpenProcess for PID 4242 failed (errno=" + c.errorText +
                                          ") — process already exited, proceeding with update"));
    EXPECT_THAT(w.kernel.calls, ElementsAre("OpenProcess(0x100000, 4242)"));
    EXPECT_EQ(w.clock.now(), 0ns);
  }
}

// The wait ends in the step in which the process ends, not at the step's
// end, and a process gone before the first report gives no "Still waiting".
TEST(WaitForProcess, ProcessThatEndsIsSeenInTheStepItEnds) {
  struct Case {
    const char* what;
    FakeKernel::Process process;
    std::chrono::nanoseconds seenAt;
  };
  const Case cases[] = {
      {"ends 2 s into the wait", {.pid = kPid, .imageName = "KALDO.exe", .endsAt = 2s}, 2s},
      {"ends inside a step", {.pid = kPid, .imageName = "KALDO.exe", .endsAt = 2200ms}, 2200ms},
      {"just before the first report", {.pid = kPid, .imageName = "KALDO.exe", .endsAt = 4999ms}, 4999ms},
      {"ended, still held open elsewhere", {.pid = kPid, .imageName = "KALDO.exe", .ended = true}, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.kernel.addProcess(c.process);

    auto waited = w.wait(kPid, 120s);

    EXPECT_TRUE(waited) << waited.error().message();
    EXPECT_THAT(w.log.lines, ElementsAre(kOpening, kExited));
    EXPECT_EQ(w.log.timeOf(kExited), c.seenAt);
    EXPECT_THAT(w.kernel.waitSteps, Each(500u));
    EXPECT_EQ(w.kernel.calls.front(), "OpenProcess(0x100000, 4242)");
  }
}

TEST(WaitForProcess, ProcessThatNeverEndsCountsDownThenTimesOut) {
  World w;
  w.kernel.addProcess({.pid = kPid, .imageName = "KALDO.exe"});

  auto waited = w.wait(kPid, 120s);

  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "timeout waiting for pid 4242");
  EXPECT_TRUE(errorIs(waited.error(), ErrorKind::Timeout));
  const char* const left[] = {"1m55s", "1m50s", "1m45s", "1m40s", "1m35s", "1m30s", "1m25s", "1m20s",
                              "1m15s", "1m10s", "1m5s",  "1m0s",  "55s",   "50s",   "45s",   "40s",
                              "35s",   "30s",   "25s",   "20s",   "15s",   "10s",   "5s",    "0s"};
  std::vector<std::string> expected{kOpening};
  std::vector<std::chrono::nanoseconds> expectedTimes{0s};
  for (std::size_t i = 0; i < std::size(left); ++i) {
    expected.push_back(stillWaiting(left[i]));
    expectedTimes.push_back(5s * static_cast<int>(i + 1));
  }
  EXPECT_EQ(w.log.lines, expected);
  EXPECT_EQ(w.log.times, expectedTimes);
  EXPECT_EQ(w.kernel.waitSteps, std::vector<std::uint32_t>(240, 500u));
  EXPECT_EQ(w.clock.now(), 120s);
}

// The time left is rounded to the nearest second, halves up, not cut.
TEST(WaitForProcess, TimeLeftIsRoundedToTheNearestSecond) {
  struct Case {
    std::chrono::nanoseconds timeout;
    const char* left;  // at the first report, 5 s in
  };
  const Case cases[] = {{7400ms, "2s"}, {7500ms, "3s"}, {7600ms, "3s"}, {65499ms, "1m0s"}, {65500ms, "1m1s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(goDuration(c.timeout));
    World w;
    w.kernel.addProcess({.pid = kPid, .imageName = "KALDO.exe"});

    auto waited = w.wait(kPid, c.timeout);

    EXPECT_FALSE(waited);
    ASSERT_GE(w.log.lines.size(), 2u);
    EXPECT_EQ(w.log.lines[1], stillWaiting(c.left));
    EXPECT_EQ(w.log.times[1], 5s);
  }
}

// Only WAIT_OBJECT_0 means ended; a failed or abandoned wait is "not yet".
TEST(WaitForProcess, AnyOtherWaitResultMeansStillRunning) {
  for (const std::uint32_t result : {FakeKernel::kWaitTimeout, FakeKernel::kWaitFailed, 0x80u, 1u}) {
    SCOPED_TRACE(result);
    World w;
    w.kernel.addProcess({.pid = kPid, .imageName = "KALDO.exe", .waitResult = result});

    auto waited = w.wait(kPid, 2s);

    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "timeout waiting for pid 4242");
    EXPECT_THAT(w.log.lines, ElementsAre(kOpening));
    EXPECT_EQ(w.kernel.waitSteps.size(), 4u);
  }
}

TEST(WaitForProcess, TimeoutOfZeroOrLessFailsWithoutAWaitStep) {
  for (const std::chrono::nanoseconds timeout : {0ns, -1ns, std::chrono::nanoseconds(-5s)}) {
    SCOPED_TRACE(timeout.count());
    World w;
    w.kernel.addProcess({.pid = kPid, .imageName = "KALDO.exe"});

    auto waited = w.wait(kPid, timeout);

    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "timeout waiting for pid 4242");
    EXPECT_TRUE(errorIs(waited.error(), ErrorKind::Timeout));
    EXPECT_THAT(w.log.lines, ElementsAre(kOpening));
    EXPECT_THAT(w.kernel.waitSteps, ::testing::IsEmpty());
    EXPECT_EQ(w.kernel.handlesOpened(), 1);
  }
}

// Windows process ids are 32-bit: a wider number from the command line
// names the process of its low 32 bits, while the lines show it as given.
TEST(WaitForProcess, PidIsCutToThirtyTwoBits) {
  World w;
  w.kernel.addProcess({.pid = 42, .imageName = "KALDO.exe", .endsAt = 1s});
  const std::int64_t wide = (std::int64_t{1} << 32) + 42;

  auto waited = w.wait(wide, 120s);

  EXPECT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(w.kernel.calls.front(), "OpenProcess(0x100000, 42)");
  EXPECT_THAT(w.log.lines, ElementsAre("Opening process handle for PID 4294967338...", "Process 4294967338 exited"));
}

// Against the system: real processes, the real clock. Times are checked
// loosely; the tests only make sure the wait sees what really happens.
class WaitForProcessSystem : public ::testing::Test {
 protected:
  testing::Sandbox box;
  TimedLogger log{platform::systemClock()};
};

TEST_F(WaitForProcessSystem, PidWithoutAProcessReturnsAtOnce) {
  // Above Linux's largest pid and far beyond the ids Windows hands out.
  constexpr std::int64_t kNoSuchPid = 2147483644;

  auto waited = waitForProcess(kNoSuchPid, 120s, log);

  EXPECT_TRUE(waited) << waited.error().message();
  // The system's own text for the code OpenProcess gives for a missing
  // process (Wine words it differently from Windows).
#ifdef _WIN32
  constexpr std::uint32_t kNoProcess = 87;  // ERROR_INVALID_PARAMETER
#else
  constexpr std::uint32_t kNoProcess = 3;  // ESRCH
#endif
  const std::string text = systemKernel().errorText(kNoProcess);
  EXPECT_THAT(text, ::testing::Not(::testing::IsEmpty()));
  EXPECT_THAT(log.lines, ElementsAre("Opening process handle for PID 2147483644...",
                                     "OpenProcess for PID 2147483644 failed (errno=" + text +
                                         ") — process already exited, proceeding with update"));
}

TEST_F(WaitForProcessSystem, ProcessThatEndsTwoSecondsInIsSeenWithinAStep) {
  const std::string app = testing::placeFakeApp(box.root(), 0, "app.exe");
  const std::string record = box.path({"record.txt"});
  process_test::WatchedProcess process(process_test::fakeAppSpawn(app, box.root(), record, 2s));
  ASSERT_NE(process.pid(), 0);

  auto waited = waitForProcess(process.pid(), 60s, log);

  EXPECT_TRUE(waited) << waited.error().message();
  const std::string pid = std::to_string(process.pid());
  EXPECT_THAT(log.lines, ElementsAre("Opening process handle for PID " + pid + "...", "Process " + pid + " exited"));
  ASSERT_TRUE(process.waitForEnd(10s));
  const auto endedAt = process.endedAt();
  ASSERT_TRUE(endedAt);
  ASSERT_EQ(log.times.size(), 2u);
  // The process really ran for its two seconds, and the wait saw its end in
  // the step in which it came (a second of slack for a busy machine).
  EXPECT_GE(*endedAt - log.times[0], 1500ms);
  EXPECT_LE(log.times[1] - *endedAt, 1s);
  EXPECT_EQ(testing::readFakeAppRecords(record).size(), 1u);
}

TEST_F(WaitForProcessSystem, ProcessThatOutlivesTheTimeoutGivesTheTimeoutError) {
  const std::string app = testing::placeFakeApp(box.root(), 0, "app.exe");
  const std::string record = box.path({"record.txt"});
  process_test::WatchedProcess process(process_test::fakeAppSpawn(app, box.root(), record, 60s));
  ASSERT_NE(process.pid(), 0);

  auto waited = waitForProcess(process.pid(), 1s, log);
  const auto returnedAt = platform::systemClock().now();

  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "timeout waiting for pid " + std::to_string(process.pid()));
  EXPECT_TRUE(errorIs(waited.error(), ErrorKind::Timeout));
  EXPECT_THAT(log.lines, ElementsAre("Opening process handle for PID " + std::to_string(process.pid()) + "..."));
  ASSERT_EQ(log.times.size(), 1u);
  EXPECT_GE(returnedAt - log.times[0], 1s) << "gave up before the timeout";
  EXPECT_FALSE(process.endedAt()) << "the process ended by itself";
}

}  // namespace
}  // namespace updater
