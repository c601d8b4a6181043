/*
 * Exercises the platform layer against the running system: temporary folder, environment, own
 * process, letter case, clock and stack traces. Fixed tables cover the pure conversions, while
 * live readings are checked by properties that hold on any machine, such as being absolute or
 * lying between two other readings. The two throwers in trace_test exist so that the stack trace
 * tests can look for a known function name.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/stack_trace.h"
#include "platform/unicode.h"
#include "support/scoped_env.h"

// Throwers with names a trace can show (external, so that the Linux build
// exports them).
namespace updater::trace_test {
// Inlined, it would have no frame of its own and its name could be missing from the trace.
[[gnu::noinline]] void throwFromTheThrower() { throw std::runtime_error("thrown on purpose"); }
// Index 7 of 3 elements makes at() throw std::out_of_range, so the throw itself sits in the
// library and this function is only its caller.
[[gnu::noinline]] int readPastTheEndInTheRuntime() {
  std::vector<int> v(3);
  return v.at(7);
}
}  // namespace updater::trace_test

namespace updater {
namespace {

TEST(PlatformEnv, TempDirIsAbsoluteWithoutTrailingSeparator) {
  const auto temp = platform::tempDir();
  ASSERT_TRUE(temp) << temp.error().message();
  ASSERT_FALSE(temp->empty());
  EXPECT_TRUE(paths::isAbs(*temp)) << *temp;
  // A path that cleaning leaves unchanged has no trailing separator, unless it is a root.
  EXPECT_EQ(paths::clean(*temp), *temp);
}

// What the system reports is only taken when it is an absolute path: the
// folders made below it would otherwise land in the working directory.
TEST(PlatformEnv, TempDirFromTheSystemsAnswer) {
#ifdef _WIN32
  const char* const root = "C:\\";
  const char* const dirWithSeparators = "C:\\Users\\me\\Temp\\\\";
  const char* const dir = "C:\\Users\\me\\Temp";
  // "C:Temp" names a drive but is still relative: Windows resolves it against the current
  // directory of that drive.
  const char* const relatives[] = {"Temp", ".\\Temp", "C:Temp", "..\\Temp"};
#else
  const char* const root = "/";
  const char* const dirWithSeparators = "/var/tmp//";
  const char* const dir = "/var/tmp";
  const char* const relatives[] = {"tmp", "./tmp", "../tmp"};
#endif
  // A root keeps its separator, which is the whole path there. The "?" turns an unexpected error
  // into a plain mismatch.
  EXPECT_EQ(platform::checkTempDir(root).value_or("?"), root);
  EXPECT_EQ(platform::checkTempDir(dirWithSeparators).value_or("?"), dir);
  EXPECT_EQ(platform::checkTempDir(dir).value_or("?"), dir);
  auto empty = platform::checkTempDir("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no temporary folder: the system reports an empty path");
  for (const char* relative : relatives) {
    auto refused = platform::checkTempDir(relative);
    ASSERT_FALSE(refused) << relative;
    EXPECT_EQ(refused.error().message(),
              fmt::format("no temporary folder: {} is not an absolute path", goQuote(relative)));
  }
}

#ifdef _WIN32
// A TMP longer than MAX_PATH: the folder itself where the system reports it
// (given a buffer large enough), else the system's error, never an empty
// path that would put the updater's folders in the working directory.
TEST(PlatformEnv, TempDirLongerThanMaxPathIsTheFolderOrAnError) {
  // 3 + 150 + 1 + 150 = 304 characters, over MAX_PATH (260), while each folder name stays below
  // the usual limit of 255.
  const std::string longDir = "C:\\" + std::string(150, 'a') + "\\" + std::string(150, 'b');
  const testing::ScopedEnv tmp({{"TMP", longDir}});
  const auto temp = platform::tempDir();
  if (temp) {
    EXPECT_EQ(*temp, longDir);
  } else {
    // rfind with position 0 matches only at the start, so this is a prefix test; the system's own
    // words after it may vary.
    EXPECT_EQ(temp.error().message().rfind("no temporary folder: GetTempPath: ", 0), 0u) << temp.error().message();
  }
}
#endif

TEST(PlatformEnv, UnsetVariableIsAbsent) {
  EXPECT_FALSE(platform::getEnv("KALDO_SURELY_UNSET_VARIABLE").has_value());
  EXPECT_EQ(platform::getEnvOrEmpty("KALDO_SURELY_UNSET_VARIABLE"), "");
}

TEST(PlatformProcess, OwnExecutableAndPid) {
  auto self = platform::ownExecutablePath();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_TRUE(paths::isAbs(*self)) << *self;
  // Only the start is compared, since the file name may carry an extension such as .exe.
  EXPECT_EQ(paths::base(*self).rfind("platform_tests", 0), 0u) << *self;
  EXPECT_GT(platform::ownPid(), 0);
}

TEST(PlatformUnicode, LowerCaseCoversLatinAndCyrillic) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Restore", "restore"},
      {"APPLY", "apply"},
      {"ПРИМЕНИТЬ Ёж", "применить ёж"},
      {"ÄÖÜ É", "äöü é"},
      {"already lower 123", "already lower 123"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::toLower(c.in), c.out) << c.in;
}

// Case is ignored but nothing else: Ё and Е stay different letters, and a trailing blank counts.
TEST(PlatformUnicode, EqualFoldComparesNamesAsTheFileSystemDoes) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"KALDO.exe", "kaldo.EXE", true},
      {"kaldo.exe", "kaldo.exe", true},
      {"Программа.exe", "пРОГРАММА.EXE", true},
      {"Ёлка", "ёЛКА", true},
      {"ÄÖÜ", "äöü", true},
      {"ΣΟΦΙΑ", "σοφια", true},
      {"", "", true},
      {"kaldo.exe", "kaldo.ex", false},
      {"kaldo.exe", "", false},
      {"kaldo.exe", "kaldo.exe ", false},
      {"Ёлка", "Елка", false},
      {"kaldo1.exe", "kaldo2.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(platform::equalFold(c.a, c.b), c.equal);
    // Swapped arguments must give the same answer, which matters most where one name is a prefix
    // of the other or empty.
    EXPECT_EQ(platform::equalFold(c.b, c.a), c.equal);
  }
}

// Both readings are taken between two readings of whole Unix seconds, so they must convert to a
// value in that range whatever the local zone is. The order of the four calls is what makes the
// bounds valid.
TEST(PlatformClock, LocalAndUnixReadingsAgree) {
  const auto before = platform::unixSeconds();
  const auto local = platform::localNow();
  const auto utc = platform::utcNow();
  const auto after = platform::unixSeconds();
  EXPECT_GE(platform::toUnixSeconds(local), before);
  EXPECT_LE(platform::toUnixSeconds(local), after);
  EXPECT_GE(platform::toUnixSeconds(utc), before);
  EXPECT_LE(platform::toUnixSeconds(utc), after);
  EXPECT_EQ(utc.utcOffsetSeconds, 0);
  EXPECT_GE(local.millisecond, 0);
  EXPECT_LT(local.millisecond, 1000);
}

// The last two fields are milliseconds and the offset from UTC in seconds. The offset is
// subtracted: 19:00 at -5 hours is midnight UTC, giving 0. Milliseconds are dropped, not rounded:
// 999 leaves the leap-day second at 951868799.
TEST(PlatformClock, UnixSecondsOfCivilTimes) {
  const struct {
    platform::CivilTime t;
    std::int64_t unix;
  } cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0, 0}, 0},
      {{2026, 10, 4, 10, 27, 58, 41, 3 * 3600}, 1791098878},
      {{2000, 2, 29, 23, 59, 59, 999, 0}, 951868799},
      {{1969, 12, 31, 19, 0, 0, 0, -5 * 3600}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::toUnixSeconds(c.t), c.unix) << c.t.year;
}

TEST(PlatformStackTrace, LastThrowShowsTheThrowerOfThatObject) {
  const struct {
    const char* name;
    void (*body)();
    const char* thrower;
  } cases[] = {
      {"own throw", trace_test::throwFromTheThrower, "throwFromTheThrower"},
      {"throw inside the C++ runtime", [] { (void)trace_test::readPastTheEndInTheRuntime(); },
       "readPastTheEndInTheRuntime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.body();
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      // The lookup is by the address of the thrown object. The cast to void yields the start of
      // the complete object, which need not be the address of its std::exception base.
      const auto trace = platform::lastThrowStackTrace(dynamic_cast<const void*>(&e));
      ASSERT_TRUE(trace.has_value());
      EXPECT_NE(trace->find(c.thrower), std::string::npos) << *trace;
      // Where it was caught, the thrower's frame is gone.
      EXPECT_EQ(platform::currentStackTrace().find(c.thrower), std::string::npos);
      // A local variable's address cannot be that of the exception, so the stored trace must be
      // withheld.
      const int other = 0;
      EXPECT_FALSE(platform::lastThrowStackTrace(&other).has_value()) << "the last throw was of another object";
      // Without an address there is nothing to match, and the last trace is returned whatever was
      // thrown.
      EXPECT_TRUE(platform::lastThrowStackTrace().has_value());
    }
  }
}

TEST(PlatformStackTrace, HasFramesOnePerLine) {
  const std::string trace = platform::currentStackTrace();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), '\n');
  // Each line ends in a newline, so counting newlines counts frames; at least three are expected.
  EXPECT_GE(std::count(trace.begin(), trace.end(), '\n'), 3) << trace;
}

}  // namespace
}  // namespace updater
