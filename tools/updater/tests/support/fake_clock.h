#pragma once

#include <chrono>
#include <cstdint>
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
  // The wall clock: `wallStart` (Unix seconds) when the fake time is 0,
  // moving with it.
  platform::CivilTime utcNow() override {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now_).count();
    platform::CivilTime t = platform::utcFromUnixSeconds(wallStart + elapsed / 1000);
    t.millisecond = static_cast<int>(elapsed % 1000);
    return t;
  }
  std::int64_t wallStart = 1790000000;  // 2026-09-21T14:13:20Z

  std::vector<std::chrono::nanoseconds> sleeps;
  // Called after each sleep with the new time: lets a test change the world
  // at a given moment (a lock released, a process ended).
  std::function<void(std::chrono::nanoseconds)> onSleep;

 private:
  std::chrono::nanoseconds now_{0};
};

}  // namespace updater::testing
