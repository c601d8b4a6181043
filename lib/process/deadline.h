#pragma once

#include <chrono>

namespace updater {

// now + timeout, held at the largest time instead of overflowing: a caller's
// huge timeout means "wait as long as it takes", never a deadline in the past.
inline std::chrono::nanoseconds deadlineAfter(std::chrono::nanoseconds now, std::chrono::nanoseconds timeout) {
  using std::chrono::nanoseconds;
  if (timeout > nanoseconds::zero() && now > nanoseconds::max() - timeout) return nanoseconds::max();
  if (timeout < nanoseconds::zero() && now < nanoseconds::min() - timeout) return nanoseconds::min();
  return now + timeout;
}

}  // namespace updater
