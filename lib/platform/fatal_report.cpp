/*
 * Prepares and writes the crash report. prepare does the path work that allocates while the
 * process is still healthy; writeReport later uses only those results, fixed buffers and the
 * platform's primitives. The report goes to standard error first, then to the crash file and the
 * application's log, so a file that cannot be opened costs only its own copy.
 */
#include "platform/fatal_report.h"

#include <cstring>

#include "base/paths.h"

namespace updater::platform::fatal {
namespace {

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01, so that years start in March and the leap day comes last.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they need one added.
  if (m <= 2) ++y;
}

}  // namespace

void FixedText::add(const char* s) { add(s, std::strlen(s)); }

void FixedText::add(const char* s, std::size_t n) {
  // Text that does not fit is dropped silently. The last byte stays free for the NUL that c_str
  // writes, which leaves room for 1023 characters.
  for (std::size_t i = 0; i < n && len_ < sizeof data_ - 1; ++i) data_[len_++] = s[i];
}

// width counts digits without the sign, so -5 at width 2 gives "-05". It must not exceed the 24
// bytes of tmp.
void FixedText::number(std::int64_t v, int width) {
  char tmp[24];
  int n = 0;
  const bool negative = v < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
  // fit the signed type.
  std::uint64_t u = negative ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n < width) tmp[n++] = '0';
  if (negative) add("-", 1);
  while (n > 0) add(&tmp[--n], 1);
}

void FixedText::hex(std::uint64_t v) {
  add("0x");
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v != 0);
  while (n > 0) add(&tmp[--n], 1);
}

void FixedText::rfc3339(std::int64_t unixSeconds, long utcOffsetSeconds) {
  const std::int64_t local = unixSeconds + utcOffsetSeconds;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  // The remainder is negative before 1970, so a day is borrowed. Time 0 at offset -3600 gives day
  // -1 and second 82800: 1969-12-31T23:00:00-01:00.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, y, m, d);
  number(y, 4), add("-"), number(m, 2), add("-"), number(d, 2), add("T");
  number(secs / 3600, 2), add(":"), number(secs / 60 % 60, 2), add(":"), number(secs % 60, 2);
  if (utcOffsetSeconds == 0) {
    add("Z");
    return;
  }
  const long a = utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds;
  add(utcOffsetSeconds < 0 ? "-" : "+"), number(a / 3600, 2), add(":"), number(a / 60 % 60, 2);
}

const char* FixedText::c_str() {
  // The length is unchanged, so a later add overwrites the NUL; call this again after adding text.
  data_[len_] = '\0';
  return data_;
}

Prepared prepare(const FatalReportSetup& setup) {
  Prepared prepared;
  prepared.setup = setup;
  // Without a temporary folder the report stays on standard error and in
  // the application's log; never a file in the working directory.
  if (!setup.tempDir.empty()) prepared.crashFilePrefix = paths::join({setup.tempDir, "kaldo_updater_panic_"});
  // Walks from the log folder up to the root, inserting each parent in front: /var/log/app gives
  // /var, /var/log, /var/log/app. A relative path ends at ".".
  for (std::string dir = setup.appLogDir; !dir.empty() && dir != ".";) {
    const std::string parent = paths::dir(dir);
    if (parent == dir) break;  // a root
    prepared.appLogDirs.insert(prepared.appLogDirs.begin(), dir);
    dir = parent;
  }
  return prepared;
}

void writeReport(const Prepared& p, const Primitives& os, std::string_view what) {
  void* const ctx = os.context;
  const auto toStderr = [&](std::string_view s) { os.writeStderr(ctx, s.data(), s.size()); };
  toStderr("\n\n=== UPDATER PANIC ===\nPanic recovered: ");
  toStderr(what);
  toStderr("\nStack trace:\n");
  os.writeTrace(ctx, nullptr);

  std::int64_t now = 0;
  long offset = 0;
  os.now(ctx, now, offset);
  FixedText time;
  // Formatted once, so both files carry the same time.
  time.rfc3339(now, offset);

  // "\n\n=== UPDATER PANIC ===\nTime: %s\nPanic: %v\nStack:\n", then the trace.
  auto saveTo = [&](const char* path, std::string_view note) {
    void* file = os.openAppend(ctx, path);
    if (file == nullptr) return;
    const auto toFile = [&](std::string_view s) { os.writeFile(ctx, file, s.data(), s.size()); };
    toFile("\n\n=== UPDATER PANIC ===\nTime: ");
    toFile(std::string_view(time.data(), time.size()));
    toFile("\nPanic: ");
    toFile(what);
    toFile("\nStack:\n");
    os.writeTrace(ctx, file);
    os.closeFile(ctx, file);
    // The path is announced only after the file has been opened, written and closed.
    toStderr(note);
    toStderr(path);
    toStderr("\n");
  };

  if (!p.crashFilePrefix.empty()) {
    FixedText crashFile;
    crashFile.add(p.crashFilePrefix);
    crashFile.number(now);
    crashFile.add(".log");
    saveTo(crashFile.c_str(), "\nPanic details saved to: ");
  }

  bool dirsMade = true;
  // makeDir stands before && so that it runs for each folder even after a failure; one failure is
  // still enough to skip the application's log.
  for (const auto& dir : p.appLogDirs) dirsMade = os.makeDir(ctx, dir.c_str()) && dirsMade;
  if (dirsMade) saveTo(p.setup.appLogFile.c_str(), "Panic details also saved to: ");

  toStderr("\nPress ENTER to exit...");
  if (p.setup.waitForEnter) os.waitForEnter(ctx);
}

}  // namespace updater::platform::fatal
