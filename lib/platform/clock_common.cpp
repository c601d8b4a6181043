/*
 * Converts between calendar readings and Unix seconds with integer arithmetic alone, and supplies
 * the real Clock. Both conversions count years from March, which puts the leap day at the end of
 * the year, and group them into 400-year eras of 146097 days.
 */
#include "platform/clock.h"

namespace updater::platform {

std::int64_t toUnixSeconds(const CivilTime& t) {
  // Days from civil (proleptic Gregorian), as in Howard Hinnant's algorithm.
  const std::int64_t y = t.year - (t.month <= 2 ? 1 : 0);
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // belongs to era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (t.month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + t.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2000-03-01, era is 5 and doe is 0, giving 730485 - 719468 = 11017 days.
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second - t.utcOffsetSeconds;
}

CivilTime utcFromUnixSeconds(std::int64_t seconds) {
  // Civil from days, the inverse of the algorithm above.
  const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  // Stays within 0..86399 before 1970 too: -1 gives day -1 and second 86399, which is 23:59:59.
  const std::int64_t secondOfDay = seconds - days * 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The corrections remove leap days before dividing. On the era's last day, 146096, they leave
  // 145999, so the year is 399 and not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  CivilTime t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
  t.hour = static_cast<int>(secondOfDay / 3600);
  t.minute = static_cast<int>(secondOfDay % 3600 / 60);
  t.second = static_cast<int>(secondOfDay % 60);
  return t;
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
  CivilTime utcNow() override { return platform::utcNow(); }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace updater::platform
