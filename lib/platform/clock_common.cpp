#include "platform/clock.h"

namespace updater::platform {

std::int64_t toUnixSeconds(const CivilTime& t) {
  // Days from civil (proleptic Gregorian), as in Howard Hinnant's algorithm.
  const std::int64_t y = t.year - (t.month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (t.month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + t.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second - t.utcOffsetSeconds;
}

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds now() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void sleep(std::chrono::nanoseconds d) override {
    // Rounded up: a pause is never shorter than asked.
    if (d > std::chrono::nanoseconds::zero()) sleepFor(std::chrono::ceil<std::chrono::milliseconds>(d));
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace updater::platform
