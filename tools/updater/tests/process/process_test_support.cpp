/*
 * Watches a started process from a second thread: the constructor spawns it and hands the child to
 * the thread, which blocks until the end and publishes the result under the mutex. waitForEnd and
 * endedAt read that result. The destructor uses waitForEnd too, before and after terminating.
 */
#include "process_test_support.h"

#include <gtest/gtest.h>

#include "process/kernel.h"
#include "support/fake_app.h"

namespace updater::process_test {

WatchedProcess::WatchedProcess(const platform::SpawnOptions& spawn) {
  auto child = platform::spawnProcess(spawn);
  if (!child) {
    ADD_FAILURE() << "start " << spawn.program << ": " << child.error().message();
    return;
  }
  pid_ = child->pid();
  // The lambda owns the child and shares the state but does not capture `this`, so it can run on
  // after the destructor detaches it.
  watcher_ = std::thread([state = state_, process = std::move(*child)]() mutable {
    auto status = process.wait();
    const auto now = platform::systemClock().now();
    const std::lock_guard lock(state->mutex);
    state->ended = true;
    state->status = status ? *status : -1;
    state->endedAt = now;
    state->changed.notify_all();
  });
}

WatchedProcess::~WatchedProcess() {
  if (!watcher_.joinable()) return;
  if (!waitForEnd(std::chrono::milliseconds(0))) {
    terminatePid(pid_);
    if (!waitForEnd(std::chrono::seconds(30))) {
      ADD_FAILURE() << "process " << pid_ << " did not end";
      watcher_.detach();
      return;
    }
  }
  watcher_.join();
}

std::optional<int> WatchedProcess::waitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout, [&] { return state_->ended; })) return std::nullopt;
  return state_->status;
}

std::optional<std::chrono::nanoseconds> WatchedProcess::endedAt() {
  const std::lock_guard lock(state_->mutex);
  if (!state_->ended) return std::nullopt;
  return state_->endedAt;
}

}  // namespace updater::process_test
