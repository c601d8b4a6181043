#include "process/updater_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/sandbox.h"

namespace updater {
namespace {

constexpr const char* kAlreadyRunning = "another updater instance is already running";
const std::string kAcquired = "acquired";
const std::string kRefused = std::string("refused: ") + kAlreadyRunning;
const std::string kReleased = "released";

// ---------------------------------------------------------------------------
// Against a double: the outcomes of CreateMutexW and what the release closes.

// Gives one scripted CreateMutexW result and records the names and closes.
class MutexOnlyKernel : public Kernel {
 public:
  explicit MutexOnlyKernel(Result result) : result_(result) {}

  Result createMutex(std::string_view name) override {
    names.emplace_back(name);
    return result_;
  }
  void closeHandle(Handle handle) override { closed.push_back(handle); }
  std::string errorText(std::uint32_t code) override { return "system text " + std::to_string(code); }

  Result openProcess(std::uint32_t, std::uint32_t) override { return unexpected(); }
  std::uint32_t waitForSingleObject(Handle, std::uint32_t) override { return unexpected().lastError; }
  void terminateProcess(Handle, std::uint32_t) override { unexpected(); }
  Result createProcessSnapshot() override { return unexpected(); }
  bool firstProcess(Handle, ProcessEntry&) override { return unexpected().handle != kNoHandle; }
  bool nextProcess(Handle, ProcessEntry&) override { return unexpected().handle != kNoHandle; }

  std::vector<std::string> names;
  std::vector<Handle> closed;

 private:
  static Result unexpected() {
    ADD_FAILURE() << "the lock made a call other than CreateMutexW and CloseHandle";
    return {};
  }
  Result result_;
};

TEST(UpdaterLockOutcome, EachCreateMutexResultGivesItsErrorAndItsRelease) {
  constexpr Kernel::Handle kHandle = 0x1c4;
  struct Case {
    const char* name;
    Kernel::Result created;
    std::optional<std::string> error;      // nothing: success
    std::vector<Kernel::Handle> released;  // what running the release closes
  };
  const Case cases[] = {
      {"created", {kHandle, 0}, std::nullopt, {kHandle}},
      {"created, with a code other than already-exists", {kHandle, 5}, std::nullopt, {kHandle}},
      {"existed already: the handle stays open", {kHandle, Kernel::kErrorAlreadyExists}, kAlreadyRunning, {}},
      {"no handle", {Kernel::kNoHandle, 5}, "CreateMutexW: system text 5", {}},
      {"no handle, with the already-exists code",
       {Kernel::kNoHandle, Kernel::kErrorAlreadyExists},
       "CreateMutexW: system text 183",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MutexOnlyKernel kernel(c.created);
    auto [release, status] = acquireUpdaterMutex(kernel);
    EXPECT_EQ(kernel.names, std::vector<std::string>{"Global\\KaldoUpdater"});
    EXPECT_TRUE(kernel.closed.empty()) << "a handle was closed before the release ran";
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), *c.error);
      if (c.created.handle == Kernel::kNoHandle) {
        EXPECT_EQ(status.error().osCode(), c.created.lastError);
      }
    } else {
      EXPECT_TRUE(status) << status.error().message();
    }
    ASSERT_TRUE(release) << "the release is always present";
    // Whichever copy runs, and however often, the handle is closed once.
    const std::function<void()> copy = release;
    release();
    release();
    copy();
    EXPECT_EQ(kernel.closed, c.released);
  }
}

// ---------------------------------------------------------------------------
// Against the system: processes of lock_probe.exe (tests/lock_probe) that
// take the real lock and hold it as told.

std::string probePath() { return testing::besideTestProgram({"lock_probe.exe"}); }

// One running lock_probe.exe and its report.
class Probe {
 public:
  Probe(const testing::Sandbox& box, const std::string& name, const std::vector<std::string>& args)
      : name_(name), report_(box.path({name + ".report"})) {
    platform::SpawnOptions spawn;
    spawn.program = probePath();
    spawn.args = {"--report", report_};
    spawn.args.insert(spawn.args.end(), args.begin(), args.end());
    spawn.workDir = box.root();
    spawn.stdinPath = spawn.stdoutPath = spawn.stderrPath = platform::kNullDevice;
    auto started = platform::spawnProcess(spawn);
    if (!started) {
      ADD_FAILURE() << name_ << ": " << started.error().message();
      return;
    }
    child_ = std::move(*started);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // A probe left running by a failed test would hold the lock for the next.
  ~Probe() {
    if (child_ && !ended_) {
      kill();
      (void)child_->wait();
    }
  }

  // The first `count` whole lines of the report, once written.
  std::vector<std::string> lines(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::vector<std::string> whole;
      if (auto text = platform::readFile(report_)) {
        if (const auto end = text->rfind('\n'); end != std::string::npos) {
          whole = testing::splitLines(std::string_view(*text).substr(0, end));
        }
      }
      if (whole.size() >= count) return whole;
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << name_ << " wrote " << whole.size() << " of " << count << " report lines in time";
        return whole;
      }
      platform::sleepFor(std::chrono::milliseconds(5));
    }
  }
  std::string outcome() {
    auto first = lines(1);
    return first.empty() ? "" : first[0];
  }

  int wait() {
    if (!child_) return -1;
    ended_ = true;
    auto status = child_->wait();
    if (!status) {
      ADD_FAILURE() << name_ << ": " << status.error().message();
      return -1;
    }
    return *status;
  }

  void kill() {
    if (!child_) return;
    Kernel& kernel = systemKernel();
    const auto pid = static_cast<std::uint32_t>(child_->pid());
    const Kernel::Result opened = kernel.openProcess(Kernel::kProcessTerminate, pid);
    if (opened.handle == Kernel::kNoHandle) return;
    kernel.terminateProcess(opened.handle, 1);
    kernel.closeHandle(opened.handle);
  }

 private:
  std::string name_;
  std::string report_;
  std::optional<platform::ChildProcess> child_;
  bool ended_ = false;
};

class UpdaterLock : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return box_.path({name}); }
  void touch(const std::string& name) const { testing::writeText(file(name), ""); }
  std::unique_ptr<Probe> start(const std::string& name, const std::vector<std::string>& args) const {
    return std::make_unique<Probe>(box_, name, args);
  }
  // A probe that tries once and ends at once, and its first line.
  std::string tryOnce(const std::string& name) const {
    Probe probe(box_, name, {});
    const std::string outcome = probe.outcome();
    const int status = probe.wait();
    EXPECT_EQ(status, outcome == kAcquired ? 0 : 1) << name << ": " << outcome;
    return outcome;
  }

  testing::Sandbox box_;
};

TEST_F(UpdaterLock, SecondProcessIsRefusedWhileTheFirstHolds) {
  auto holder = start("holder", {"--hold-until", file("stop")});
  ASSERT_EQ(holder->outcome(), kAcquired);

  EXPECT_EQ(tryOnce("second"), kRefused);
  EXPECT_EQ(tryOnce("third"), kRefused) << "an ended refused process must not have freed the lock";

  touch("stop");
  EXPECT_EQ(holder->wait(), 0);
  EXPECT_EQ(holder->lines(2), (std::vector<std::string>{kAcquired, kReleased}));
}

TEST_F(UpdaterLock, ExactlyOneOfTwoSimultaneousStartsWins) {
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    std::unique_ptr<Probe> probes[2];
    for (int i = 0; i < 2; ++i) {
      const std::string n = r + "-" + std::to_string(i);
      probes[i] = start("probe" + n, {"--ready", file("ready" + n), "--go", file("go" + r), "--hold-until",
                                      file("done" + r)});
    }
    // Both are waiting for the go-file before either tries.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(platform::pathExists(file("ready" + r + "-0")) && platform::pathExists(file("ready" + r + "-1")))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the probes did not get ready";
      platform::sleepFor(std::chrono::milliseconds(5));
    }
    touch("go" + r);

    const std::string outcomes[2] = {probes[0]->outcome(), probes[1]->outcome()};
    EXPECT_EQ((outcomes[0] == kAcquired) + (outcomes[1] == kAcquired), 1) << outcomes[0] << " / " << outcomes[1];
    EXPECT_EQ((outcomes[0] == kRefused) + (outcomes[1] == kRefused), 1) << outcomes[0] << " / " << outcomes[1];

    touch("done" + r);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(probes[i]->wait(), outcomes[i] == kAcquired ? 0 : 1);
  }
}

// However the holder ends, the lock is free afterwards. A released lock is
// free already while the process that released it still runs.
TEST_F(UpdaterLock, NextProcessGetsTheLockAfterTheHolderEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> endArgs;  // none: the test kills the holder
  };
  const Case cases[] = {
      {"release", {"--end", "release", "--linger-until"}},
      {"exit without release", {"--end", "exit"}},
      {"crash", {"--end", "crash"}},
      {"killed", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    std::vector<std::string> args = {"--hold-until", file("stop" + id)};
    args.insert(args.end(), c.endArgs.begin(), c.endArgs.end());
    const bool lingers = !c.endArgs.empty() && c.endArgs.back() == "--linger-until";
    if (lingers) args.push_back(file("linger" + id));

    auto holder = start("holder" + id, args);
    ASSERT_EQ(holder->outcome(), kAcquired);
    ASSERT_EQ(tryOnce("refused" + id), kRefused) << "the holder does not hold the lock";

    if (c.endArgs.empty()) {
      holder->kill();
    } else {
      touch("stop" + id);
    }
    if (lingers) {
      ASSERT_EQ(holder->lines(2).back(), kReleased);
      EXPECT_EQ(tryOnce("next-while-holder-runs" + id), kAcquired);
      touch("linger" + id);
      EXPECT_EQ(holder->wait(), 0);
    } else {
      const int status = holder->wait();
      if (c.name == std::string("exit without release")) {
        EXPECT_EQ(status, 0);
      } else {
        EXPECT_NE(status, 0);
      }
      EXPECT_EQ(tryOnce("next" + id), kAcquired);
    }
  }
}

// Running the first release again after the lock was taken anew must not
// close the new handle, which may well have the same value.
TEST_F(UpdaterLock, ReleaseRunAgainLeavesALaterLockAlone) {
  auto [releaseFirst, first] = acquireUpdaterMutex();
  ASSERT_TRUE(first) << first.error().message();
  releaseFirst();

  auto [releaseSecond, second] = acquireUpdaterMutex();
  ASSERT_TRUE(second) << "the release did not end the lock: " << second.error().message();
  releaseFirst();
  EXPECT_EQ(tryOnce("while-second-holds"), kRefused);

  releaseSecond();
  EXPECT_EQ(tryOnce("after-second-released"), kAcquired);
}

#ifdef _WIN32
// A refused updater keeps its handle to the object for as long as it runs:
// the object outlives the holder, and a third updater is refused as well.
// The refused one also runs its release, which must not close that handle.
// (On Linux the refused process holds nothing that keeps the name.)
TEST_F(UpdaterLock, RefusedProcessKeepsTheObjectAfterTheHolderHasFinished) {
  auto holder = start("holder", {"--hold-until", file("stop-holder")});
  ASSERT_EQ(holder->outcome(), kAcquired);
  auto refused = start("refused", {"--end", "release", "--linger-until", file("stop-refused")});
  ASSERT_EQ(refused->lines(2), (std::vector<std::string>{kRefused, kReleased}));

  touch("stop-holder");
  EXPECT_EQ(holder->wait(), 0);
  EXPECT_EQ(tryOnce("third"), kRefused);

  touch("stop-refused");
  EXPECT_EQ(refused->wait(), 1);
  EXPECT_EQ(tryOnce("fourth"), kAcquired);
}
#endif

}  // namespace
}  // namespace updater
