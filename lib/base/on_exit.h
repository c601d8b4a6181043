#pragma once

#include <functional>
#include <utility>

namespace updater {

// Runs an action when the scope ends, by whatever way: for what an
// operation must give back on each of its returns.
class OnExit {
 public:
  explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
  ~OnExit() {
    if (action_) action_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> action_;
};

}  // namespace updater
