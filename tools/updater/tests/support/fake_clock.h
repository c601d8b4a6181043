#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "platform/clock.h"

namespace updater::testing {

// A clock that never waits: a sleep is recorded and moves the time on.
class FakeClock : public platform::Clock {
 public:
  std::chrono::nanoseconds now() override { return now_; }
  void sleep(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    if (d > std::chrono::nanoseconds::zero()) now_ += d;
    if (onSleep) onSleep(now_);
  }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

  std::vector<std::chrono::nanoseconds> sleeps;
  // Called after each sleep with the new time: lets a test change the world
  // at a given moment (a lock released, a process ended).
  std::function<void(std::chrono::nanoseconds)> onSleep;

 private:
  std::chrono::nanoseconds now_{0};
};

}  // namespace updater::testing
