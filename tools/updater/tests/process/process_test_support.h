#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/fake_app.h"
#include "support/process_control.h"

// What the process-control tests share: a logger that notes when each line
// came, and fake applications that the test starts and watches.
namespace updater::process_test {

// Keeps each line with the clock's time when it was logged, so that a test
// can tell which wait step or poll a line came from.
class TimedLogger : public Logger {
 public:
  explicit TimedLogger(platform::Clock& clock) : clock_(clock) {}
  void log(std::string_view, int, std::string_view message) override {
    lines.emplace_back(message);
    times.push_back(clock_.now());
  }
  // The time of the first line that begins with `prefix`.
  std::optional<std::chrono::nanoseconds> timeOf(std::string_view prefix) const {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (std::string_view(lines[i]).substr(0, prefix.size()) == prefix) return times[i];
    }
    return std::nullopt;
  }

  std::vector<std::string> lines;
  std::vector<std::chrono::nanoseconds> times;

 private:
  platform::Clock& clock_;
};

using testing::terminatePid;

// A program started by the test and waited for from the start by a thread
// of its own, which notes when it ended and, on Linux, reaps it at once, so
// that it neither lingers as a zombie nor is listed by a snapshot after its
// end. Whatever still runs when the object goes is terminated.
class WatchedProcess {
 public:
  explicit WatchedProcess(const platform::SpawnOptions& spawn);
  ~WatchedProcess();
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;

  // 0 when the start failed (the test has failed then).
  std::int64_t pid() const { return pid_; }
  // The exit status once the process has ended within `timeout`.
  std::optional<int> waitForEnd(std::chrono::milliseconds timeout);
  // When the watcher saw the end, on the system clock's scale.
  std::optional<std::chrono::nanoseconds> endedAt();

 private:
  // Shared with the watcher, which may outlive the object when a process
  // refuses to end.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    int status = -1;
    std::chrono::nanoseconds endedAt{0};
  };
  std::int64_t pid_ = 0;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread watcher_;
};

using testing::fakeAppSpawn;

}  // namespace updater::process_test
