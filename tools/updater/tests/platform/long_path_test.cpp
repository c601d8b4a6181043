/*
 * Checks when a path gets the Windows long-path prefix and how a relative path becomes absolute.
 * The first test feeds fixed strings to windowsLongPathForm and touches no real path. The second
 * builds its expected values from the process's current directory, so they hold wherever the tests
 * are started.
 */
#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/long_path.h"
#include "platform/process.h"

namespace updater {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The prefix starts at 260 bytes. The drive takes 3, so 256 letters stay plain and 257 do not;
// "a", 127 two-byte letters and "b" give 3 + 1 + 254 + 1 = 259.
TEST(LongPath, WindowsPrefixFromTheUtf8Length) {
  const std::string drive = "C:\\";
  const struct {
    const char* name;
    std::string path;
    bool prefixed;
  } cases[] = {
      {"259 bytes", drive + repeat("a", 256), false},
      {"260 bytes", drive + repeat("a", 257), true},
      // 130 Cyrillic letters are 260 bytes: long although 133 characters.
      {"Cyrillic, fewer than 260 characters", drive + repeat("ж", 130), true},
      {"Cyrillic, 259 bytes", drive + "a" + repeat("ж", 127) + "b", false},
      {"UNC of 300 bytes", "\\\\server\\share\\" + repeat("u", 285), false},
      {"already prefixed", "\\\\?\\C:\\" + repeat("p", 300), false},
      {"device path", "\\\\.\\C:\\" + repeat("d", 300), false},
      {"short", "C:\\Program Files\\KALDO\\KALDO.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windowsLongPathForm(c.path), c.prefixed ? "\\\\?\\" + c.path : c.path);
  }
}

TEST(LongPath, RelativePathComesBackAbsoluteAndClean) {
  auto cwd = platform::currentDirectory();
  ASSERT_TRUE(cwd) << cwd.error().message();
  const std::string sep(1, paths::kSeparator);
  // The dot and the doubled slash vanish, and "c/.." cancels out.
  EXPECT_EQ(longPath("a/./b//c/../d"), paths::join({*cwd, "a", "b", "d"}));
  EXPECT_EQ(longPath(""), paths::clean(*cwd));
  const std::string absolute = paths::join({*cwd, "x", "..", "y"});
  EXPECT_EQ(longPath(absolute), paths::join({*cwd, "y"}));
#ifdef _WIN32
  // Forward slashes become backslashes.
  EXPECT_EQ(longPath("a/b"), *cwd + "\\a\\b");
#endif
}

}  // namespace
}  // namespace updater
