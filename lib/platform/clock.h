#pragma once

#include <chrono>
#include <cstdint>

namespace updater::platform {

// A broken-down wall-clock reading.
struct CivilTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;  // 0..23
  int minute = 0;
  int second = 0;
  int millisecond = 0;       // truncated, never rounded
  int utcOffsetSeconds = 0;  // local time minus UTC; 0 for UTC readings
};

CivilTime localNow();
CivilTime utcNow();
std::int64_t unixSeconds();
void sleepFor(std::chrono::milliseconds d);

// Whole seconds since 1970-01-01 00:00:00 UTC of a reading (its offset applied).
std::int64_t toUnixSeconds(const CivilTime& t);
// The UTC reading of whole seconds since 1970-01-01 00:00:00 UTC.
CivilTime utcFromUnixSeconds(std::int64_t seconds);

// The time source of waits, deadlines and retry pauses. Operations that wait
// take one, so that tests can put a fake clock in its place and check every
// pause without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic: unaffected by changes of the wall clock.
  virtual std::chrono::nanoseconds now() = 0;
  virtual void sleep(std::chrono::nanoseconds d) = 0;
  // The wall clock in UTC, for what is named by the time (backups).
  virtual CivilTime utcNow() = 0;
};

// The real clock: steady time and the thread's sleep.
Clock& systemClock();

}  // namespace updater::platform
