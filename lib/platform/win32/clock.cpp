#include "platform/clock.h"

#include <windows.h>

namespace updater::platform {
namespace {

CivilTime fromSystemTime(const SYSTEMTIME& st, int offset) {
  CivilTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.millisecond = st.wMilliseconds;
  t.utcOffsetSeconds = offset;
  return t;
}

// Seconds of a SYSTEMTIME since an arbitrary epoch, for the difference of two readings.
std::int64_t secondsOf(const SYSTEMTIME& st) {
  FILETIME ft;
  SystemTimeToFileTime(&st, &ft);
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  return static_cast<std::int64_t>(u.QuadPart / 10000000ULL);
}

}  // namespace

CivilTime localNow() {
  // One reading of the clock, converted, so that date, time and offset agree.
  SYSTEMTIME utc;
  GetSystemTime(&utc);
  SYSTEMTIME local;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  const auto offset = static_cast<int>(secondsOf(local) - secondsOf(utc));
  return fromSystemTime(local, offset);
}

CivilTime utcNow() {
  SYSTEMTIME utc;
  GetSystemTime(&utc);
  return fromSystemTime(utc, 0);
}

std::int64_t unixSeconds() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // 100-ns ticks since 1601-01-01.
  return static_cast<std::int64_t>(u.QuadPart / 10000000ULL) - 11644473600LL;
}

void sleepFor(std::chrono::milliseconds d) { Sleep(static_cast<DWORD>(d.count() < 0 ? 0 : d.count())); }

}  // namespace updater::platform
