/*
 * Reads the system's real-time clock afresh on each call and breaks it down into local or UTC
 * civil time, or returns its whole seconds.
 */
#include "platform/clock.h"

#include <ctime>
#include <thread>

namespace updater::platform {
namespace {

CivilTime fromTimespec(const timespec& ts, bool local) {
  tm parts{};
  if (local) {
    localtime_r(&ts.tv_sec, &parts);
  } else {
    gmtime_r(&ts.tv_sec, &parts);
  }
  CivilTime t;
  // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
  t.year = parts.tm_year + 1900;
  t.month = parts.tm_mon + 1;
  t.day = parts.tm_mday;
  t.hour = parts.tm_hour;
  t.minute = parts.tm_min;
  t.second = parts.tm_sec;
  // Cut, not rounded: 999999999 ns gives 999, so 1000 never appears.
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  t.utcOffsetSeconds = local ? static_cast<int>(parts.tm_gmtoff) : 0;
  return t;
}

timespec now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace

CivilTime localNow() { return fromTimespec(now(), true); }
CivilTime utcNow() { return fromTimespec(now(), false); }
std::int64_t unixSeconds() { return static_cast<std::int64_t>(now().tv_sec); }
void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace updater::platform
