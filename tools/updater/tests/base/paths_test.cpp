#include "base/paths.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace updater::paths {
namespace {

struct PathCase {
  std::string_view in;
  std::string_view want;
};

struct JoinCase {
  std::vector<std::string_view> elements;
  std::string_view want;
};

struct AbsCase {
  std::string_view path;
  bool abs;
};

struct RootCase {
  std::string_view path;
  bool root;
};

using PathFn = std::string (*)(std::string_view);
using JoinFn = std::string (*)(std::initializer_list<std::string_view>);

std::string toBackslashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// The same case tables serve both rule sets; with the Windows rules an
// expected "/" reads as "\".
void checkAll(PathFn fn, std::span<const PathCase> cases, bool backslashes = false) {
  for (const PathCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "input \"" << c.in << "\"");
    EXPECT_EQ(fn(c.in), backslashes ? toBackslashes(c.want) : std::string(c.want));
  }
}

std::string callJoin(JoinFn join, const std::vector<std::string_view>& e) {
  switch (e.size()) {
    case 0:
      return join({});
    case 1:
      return join({e[0]});
    case 2:
      return join({e[0], e[1]});
    case 3:
      return join({e[0], e[1], e[2]});
    case 4:
      return join({e[0], e[1], e[2], e[3]});
    case 5:
      return join({e[0], e[1], e[2], e[3], e[4]});
    default:
      ADD_FAILURE() << "extend callJoin for " << e.size() << " elements";
      return {};
  }
}

void checkJoin(JoinFn join, std::span<const JoinCase> cases, bool backslashes = false) {
  for (const JoinCase& c : cases) {
    testing::Message trace;
    for (std::string_view e : c.elements) trace << "\"" << e << "\" ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(callJoin(join, c.elements), backslashes ? toBackslashes(c.want) : std::string(c.want));
  }
}

// Cases without volumes or backslashes: both rule sets agree on them up to
// the separator.
const PathCase kCommonClean[] = {
    // Already clean.
    {"abc", "abc"},
    {"abc/def", "abc/def"},
    {"a/b/c", "a/b/c"},
    {".", "."},
    {"..", ".."},
    {"../..", "../.."},
    {"../../abc", "../../abc"},
    {"/abc", "/abc"},
    {"/", "/"},
    {"", "."},
    // Trailing separators go.
    {"abc/", "abc"},
    {"abc/def/", "abc/def"},
    {"./", "."},
    {"../", ".."},
    {"../../", "../.."},
    {"/abc/", "/abc"},
    // Repeated separators collapse.
    {"abc//def//ghi", "abc/def/ghi"},
    {"abc//", "abc"},
    // "." elements go.
    {"abc/./def", "abc/def"},
    {"/./abc/def", "/abc/def"},
    {"abc/.", "abc"},
    // ".." removes the element before it, never climbs above a root, and
    // stays at the front of a relative path.
    {"abc/def/ghi/../jkl", "abc/def/jkl"},
    {"abc/def/../ghi/../jkl", "abc/jkl"},
    {"abc/def/..", "abc"},
    {"abc/def/../..", "."},
    {"/abc/def/../..", "/"},
    {"abc/def/../../..", ".."},
    {"/abc/def/../../..", "/"},
    {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
    {"/../abc", "/abc"},
    {"a/../b:/../../c", "../c"},
    {"abc/./../def", "def"},
    {"abc//./../def", "def"},
    {"abc/../../././../def", "../../def"},
    // Element names that only look like "." and "..".
    {"a/.../b", "a/.../b"},
    {"a/..b/c", "a/..b/c"},
    {"a/b../..", "a"},
    {".hidden/./x", ".hidden/x"},
    // Multi-byte UTF-8 names are copied through intact.
    {"/Пользователи/./Иван/../Мария//Документы/", "/Пользователи/Мария/Документы"},
    {"Программы/Калдо/../../..", ".."},
};

const JoinCase kCommonJoin[] = {
    {{}, ""},
    {{""}, ""},
    {{"", ""}, ""},
    {{"/"}, "/"},
    {{"a"}, "a"},
    {{"a", "b"}, "a/b"},
    {{"a", ""}, "a"},
    {{"", "b"}, "b"},
    {{"/", "a"}, "/a"},
    {{"/", "a/b"}, "/a/b"},
    {{"/", ""}, "/"},
    {{"/a", "b"}, "/a/b"},
    {{"a", "/b"}, "a/b"},
    {{"/a", "/b"}, "/a/b"},
    {{"a/", "b"}, "a/b"},
    {{"a/", ""}, "a"},
    {{"/", "a", "b"}, "/a/b"},
    {{"a", "", "b"}, "a/b"},
    {{"a/b", "../c"}, "a/c"},
    {{"a", "..", ".."}, ".."},
    {{"/Программы", "Калдо", "обновление.json"}, "/Программы/Калдо/обновление.json"},
};

const PathCase kCommonDir[] = {
    {"", "."},
    {".", "."},
    {"/.", "/"},
    {"/", "/"},
    {"/foo", "/"},
    {"x/", "x"},
    {"abc", "."},
    {"abc/def", "abc"},
    {"a/b/.x", "a/b"},
    {"a/b/c.", "a/b"},
    {"a/b/c.x", "a/b"},
    {"a//b//c", "a/b"},
    {"a/../b/c", "b"},
    {"/Пользователи/Мария/отчёт.txt", "/Пользователи/Мария"},
};

const PathCase kCommonBase[] = {
    {"", "."},
    {".", "."},
    {"/.", "."},
    {"/", "/"},
    {"////", "/"},
    {"x/", "x"},
    {"abc", "abc"},
    {"abc/def", "def"},
    {"a/b/.x", ".x"},
    {"a/b/c.", "c."},
    {"a/b/c.x", "c.x"},
    {"a/b//", "b"},
    {"/Пользователи/Мария/отчёт.txt", "отчёт.txt"},
};

const PathCase kCommonExt[] = {
    {"", ""},
    {"path.go", ".go"},
    {"path.pb.go", ".go"},
    {"a.dir/b", ""},
    {"a.dir/b.go", ".go"},
    {"a.dir/", ""},
    {"noext", ""},
    {".hidden", ".hidden"},
    {"trailing.", "."},
    {"Калдо.v2/отчёт", ""},
    {"Калдо/отчёт.тхт", ".тхт"},
};

const AbsCase kPosixAbsCases[] = {
    {"", false},      {"/", true},     {"/usr/bin/gcc", true}, {"..", false},
    {"/a/../bb", true}, {".", false},  {"./", false},          {"lala", false},
};

// ---------------------------------------------------------------- Windows

TEST(PathsWindows, CleanCommonCasesUseBackslashes) {
  checkAll(windows::clean, kCommonClean, /*backslashes=*/true);
}

TEST(PathsWindows, CleanVolumesAndRoots) {
  const PathCase cases[] = {
      {R"(c:)", R"(c:.)"},
      {R"(C:\)", R"(C:\)"},
      {R"(C:/)", R"(C:\)"},
      {R"(c:\abc)", R"(c:\abc)"},
      {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
      {R"(C:a\..\..)", R"(C:..)"},
      {R"(C:a\..)", R"(C:.)"},
      {R"(c:\abc\def\..\..)", R"(c:\)"},
      {R"(c:\..\abc)", R"(c:\abc)"},
      {R"(C:\..\a)", R"(C:\a)"},
      {R"(c:..\abc)", R"(c:..\abc)"},
      {R"(c:\b:\..\..\..\d:)", R"(c:\d:)"},
      {R"(C:/Program Files//Kaldo/./bin/)", R"(C:\Program Files\Kaldo\bin)"},
      {R"(\)", R"(\)"},
      {R"(/)", R"(\)"},
      {R"(\..\a)", R"(\a)"},
      {R"(..\a)", R"(..\a)"},
      {R"(a\\b\\\c)", R"(a\b\c)"},
      {R"(C:\Пользователи\Иван\..\Мария\.\Загрузки\)", R"(C:\Пользователи\Мария\Загрузки)"},
  };
  checkAll(windows::clean, cases);
}

TEST(PathsWindows, CleanUncAndDevicePaths) {
  const PathCase cases[] = {
      {R"(\\host\share\foo\..\bar)", R"(\\host\share\bar)"},
      {R"(//host/share/foo/../baz)", R"(\\host\share\baz)"},
      {R"(\\host\share\foo\..\..\..\..\bar)", R"(\\host\share\bar)"},
      {R"(\\a\b\..\c)", R"(\\a\b\c)"},
      {R"(\\a\b)", R"(\\a\b)"},
      {R"(\\i\..\c$)", R"(\\i\..\c$)"},
      {R"(\\i\..\i\c$)", R"(\\i\..\i\c$)"},
      {R"(//abc)", R"(\\abc)"},
      {R"(///abc)", R"(\\\abc)"},
      {R"(//abc//)", R"(\\abc\\)"},
      {R"(\\сервер\общая\папка\..\файл)", R"(\\сервер\общая\файл)"},
      {R"(\\.\C:\a\..\..\..\..\bar)", R"(\\.\C:\bar)"},
      {R"(\\.\C:\\\\a)", R"(\\.\C:\a)"},
      {R"(\\?\C:\)", R"(\\?\C:\)"},
      {R"(\\?\C:\a)", R"(\\?\C:\a)"},
  };
  checkAll(windows::clean, cases);
}

TEST(PathsWindows, CleanNeverTurnsARelativePathIntoADriveOrDevicePath) {
  const PathCase cases[] = {
      {R"(a/../c:)", R"(.\c:)"},
      {R"(a\..\c:)", R"(.\c:)"},
      {R"(a/../c:/a)", R"(.\c:\a)"},
      {R"(a/../../c:)", R"(..\c:)"},
      {R"(.\c:)", R"(.\c:)"},
      {R"(.\c:\foo)", R"(.\c:\foo)"},
      {R"(.\c:foo)", R"(.\c:foo)"},
      {R"(foo:bar)", R"(foo:bar)"},
      {R"(/a/../??/a)", R"(\.\??\a)"},
  };
  checkAll(windows::clean, cases);
}

TEST(PathsWindows, VolumeName) {
  const PathCase cases[] = {
      {"", ""},
      {R"(c:/foo/bar)", R"(c:)"},
      {R"(c:)", R"(c:)"},
      {R"(c:\)", R"(c:)"},
      {R"(2:)", R"(2:)"},
      {R"(relative\path)", ""},
      {R"(\rooted)", ""},
      {R"(\\\host)", R"(\\\host)"},
      {R"(\\\host\)", R"(\\\host)"},
      {R"(\\\host\share)", R"(\\\host)"},
      {R"(\\host)", R"(\\host)"},
      {R"(//host)", R"(\\host)"},
      {R"(\\host\)", R"(\\host\)"},
      {R"(//host/)", R"(\\host\)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(//host/share)", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share)"},
      {R"(\\host\share\\foo\\\bar\\\\baz)", R"(\\host\share)"},
      {R"(//host/share//foo///bar////baz)", R"(\\host\share)"},
      {R"(\\host\share\foo\..\bar)", R"(\\host\share)"},
      {R"(\\сервер\общая\файл)", R"(\\сервер\общая)"},
      {R"(//.)", R"(\\.)"},
      {R"(//./)", R"(\\.\)"},
      {R"(//./NUL)", R"(\\.\NUL)"},
      {R"(//?/)", R"(\\?\)"},
      {R"(/??/NUL)", R"(\??\NUL)"},
      {R"(//./a/b)", R"(\\.\a)"},
      {R"(//./C:/a/b/c)", R"(\\.\C:)"},
      {R"(//./UNC/host/share/a/b/c)", R"(\\.\UNC\host\share)"},
      {R"(//./unc/host/share/a)", R"(\\.\unc\host\share)"},
      {R"(//./UNC/host)", R"(\\.\UNC\host)"},
      {R"(//./UNC)", R"(\\.\UNC)"},
      {R"(\\?\x)", R"(\\?\x)"},
      {R"(\??\x)", R"(\??\x)"},
  };
  checkAll(windows::volumeName, cases);
}

TEST(PathsWindows, JoinCommonCasesUseBackslashes) {
  checkJoin(windows::join, kCommonJoin, /*backslashes=*/true);
}

TEST(PathsWindows, JoinVolumesAndUnc) {
  const JoinCase cases[] = {
      {{R"(directory)", R"(file)"}, R"(directory\file)"},
      {{R"(C:\Windows\)", R"(System32)"}, R"(C:\Windows\System32)"},
      {{R"(C:\Windows\)", ""}, R"(C:\Windows)"},
      {{R"(C:\)", R"(Windows)"}, R"(C:\Windows)"},
      // A bare drive stays drive-relative.
      {{R"(C:)", R"(a)"}, R"(C:a)"},
      {{R"(C:)", R"(a\b)"}, R"(C:a\b)"},
      {{R"(C:)", R"(a)", R"(b)"}, R"(C:a\b)"},
      {{R"(C:)", "", R"(b)"}, R"(C:b)"},
      {{R"(C:)", "", "", R"(b)"}, R"(C:b)"},
      {{R"(C:)", ""}, R"(C:.)"},
      {{R"(C:)", "", ""}, R"(C:.)"},
      {{R"(C:)", R"(\a)"}, R"(C:\a)"},
      {{R"(C:)", "", R"(\a)"}, R"(C:\a)"},
      {{R"(C:.)", R"(a)"}, R"(C:a)"},
      {{R"(C:a)", R"(b)"}, R"(C:a\b)"},
      {{R"(C:a)", R"(b)", R"(d)"}, R"(C:a\b\d)"},
      {{R"(a:\b\c)", R"(x\..\y:\..\..\z)"}, R"(a:\b\z)"},
      // UNC shares, and no UNC path made out of pieces that were none.
      {{R"(\\host\share)", R"(foo)"}, R"(\\host\share\foo)"},
      {{R"(\\host\share\foo)"}, R"(\\host\share\foo)"},
      {{R"(//host/share)", R"(foo/bar)"}, R"(\\host\share\foo\bar)"},
      {{R"(\)"}, R"(\)"},
      {{R"(\)", ""}, R"(\)"},
      {{R"(\)", R"(a)"}, R"(\a)"},
      {{R"(\\)", R"(a)"}, R"(\\a)"},
      {{R"(\)", R"(a)", R"(b)"}, R"(\a\b)"},
      {{R"(\\)", R"(a)", R"(b)"}, R"(\\a\b)"},
      {{R"(\)", R"(\\a\b)", R"(c)"}, R"(\a\b\c)"},
      {{R"(\\a)", R"(b)", R"(c)"}, R"(\\a\b\c)"},
      {{R"(\\a\)", R"(b)", R"(c)"}, R"(\\a\b\c)"},
      {{R"(//)", R"(a)"}, R"(\\a)"},
      {{R"(\)", R"(??\a)"}, R"(\.\??\a)"},
      {{R"(C:\Пользователи\Мария)", R"(AppData\Local)", R"(Калдо)"}, R"(C:\Пользователи\Мария\AppData\Local\Калдо)"},
  };
  checkJoin(windows::join, cases);
}

TEST(PathsWindows, DirCommonCasesUseBackslashes) {
  checkAll(windows::dir, kCommonDir, /*backslashes=*/true);
}

TEST(PathsWindows, DirKeepsTheVolume) {
  const PathCase cases[] = {
      {R"(c:)", R"(c:.)"},
      {R"(c:.)", R"(c:.)"},
      {R"(c:/)", R"(c:\)"},
      {R"(c:/a)", R"(c:\)"},
      {R"(c:a)", R"(c:.)"},
      {R"(c:/a/b)", R"(c:\a)"},
      {R"(c:a\b)", R"(c:a)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share\)"},
      {R"(\\host\share\a)", R"(\\host\share\)"},
      {R"(\\host\share\a\b)", R"(\\host\share\a)"},
      {R"(//host/share/a/b)", R"(\\host\share\a)"},
      {R"(\\\\)", R"(\\\\)"},
      {R"(C:\Пользователи\Мария\Калдо\Updater.exe)", R"(C:\Пользователи\Мария\Калдо)"},
  };
  checkAll(windows::dir, cases);
}

TEST(PathsWindows, BaseCommonCasesUseBackslashes) {
  checkAll(windows::base, kCommonBase, /*backslashes=*/true);
}

TEST(PathsWindows, BaseSkipsTheVolume) {
  const PathCase cases[] = {
      {R"(c:)", R"(\)"},
      {R"(c:\)", R"(\)"},
      {R"(c:.)", R"(.)"},
      {R"(c:\a\b)", R"(b)"},
      {R"(c:a\b)", R"(b)"},
      {R"(c:a\b\c)", R"(c)"},
      {R"(c:/a/b/)", R"(b)"},
      {R"(\\host\share\)", R"(\)"},
      {R"(\\host\share\a)", R"(a)"},
      {R"(\\host\share\a\b)", R"(b)"},
      {R"(C:\Калдо\Обновление.exe)", R"(Обновление.exe)"},
  };
  checkAll(windows::base, cases);
}

TEST(PathsWindows, Ext) {
  checkAll(windows::ext, kCommonExt);
  const PathCase cases[] = {
      {R"(a.dir\b)", ""},
      {R"(C:\Калдо.v2\файл)", ""},
      {R"(C:\Калдо\Updater.exe)", ".exe"},
      {R"(C:archive.tar.gz)", ".gz"},
  };
  checkAll(windows::ext, cases);
}

TEST(PathsWindows, IsAbs) {
  const AbsCase cases[] = {
      {R"(C:\)", true},
      {R"(c:\a\b)", true},
      {R"(c:/a/b)", true},
      {R"(c\)", false},
      {R"(c::)", false},
      {R"(c:)", false},
      {R"(c:a\b)", false},
      {R"(/)", false},
      {R"(\)", false},
      {R"(\Windows)", false},
      {R"(\\host\share)", true},
      {R"(\\host\share\)", true},
      {R"(\\host\share\foo)", true},
      {R"(//host/share/foo/bar)", true},
      {R"(\\?\a\b\c)", true},
      {R"(\??\a\b\c)", true},
      {R"(C:\Пользователи)", true},
      {R"(Пользователи\Мария)", false},
  };
  for (const AbsCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(windows::isAbs(c.path), c.abs);
  }
  // Without a volume nothing is absolute; with "c:" in front the POSIX
  // answers hold.
  for (const AbsCase& c : kPosixAbsCases) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(windows::isAbs(c.path));
    EXPECT_EQ(windows::isAbs("c:" + std::string(c.path)), c.abs);
  }
}

// The folders a restore must never empty.
TEST(PathsWindows, IsRoot) {
  const RootCase cases[] = {
      {R"(C:\)", true},
      {R"(c:/)", true},
      {R"(C:\.)", true},
      {R"(C:\Windows\..)", true},
      {R"(C:\\)", true},
      {R"(\)", true},
      {R"(\\host\share)", true},
      {R"(\\host\share\)", true},
      {R"(//host/share/)", true},
      {R"(\\?\C:\)", true},
      {R"(C:\Program Files\KALDO)", false},
      {R"(C:\KALDO\..\KALDO)", false},
      {R"(\\host\share\KALDO)", false},
      {R"(\\?\C:\KALDO)", false},
      {R"(\Windows)", false},
      {R"(C:\Пользователи)", false},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(windows::isRoot(c.path), c.root);
  }
}

TEST(PathsWindows, IsSeparator) {
  EXPECT_TRUE(windows::isSeparator('\\'));
  EXPECT_TRUE(windows::isSeparator('/'));
  EXPECT_FALSE(windows::isSeparator(':'));
  EXPECT_FALSE(windows::isSeparator('.'));
}

// ------------------------------------------------------------------ POSIX

TEST(PathsPosix, Clean) {
  checkAll(posix::clean, kCommonClean);
  // A backslash and a colon are ordinary characters here.
  const PathCase cases[] = {
      {"//abc", "/abc"},
      {R"(a\..\b)", R"(a\..\b)"},
      {R"(a\b/../c)", "c"},
      {R"(C:\x/./y)", R"(C:\x/y)"},
      {"c:", "c:"},
      {"a/../c:", "c:"},
  };
  checkAll(posix::clean, cases);
}

TEST(PathsPosix, Join) {
  checkJoin(posix::join, kCommonJoin);
  const JoinCase cases[] = {
      {{"C:", "a"}, "C:/a"},
      {{R"(\\host\share)", "foo"}, R"(\\host\share/foo)"},
      {{"", "", "a", "", "b"}, "a/b"},
  };
  checkJoin(posix::join, cases);
}

TEST(PathsPosix, Dir) {
  checkAll(posix::dir, kCommonDir);
  const PathCase cases[] = {
      {R"(a\b)", "."},
      {"c:/a", "c:"},
      {"//a/b", "/a"},
  };
  checkAll(posix::dir, cases);
}

TEST(PathsPosix, Base) {
  checkAll(posix::base, kCommonBase);
  const PathCase cases[] = {
      {R"(a\b)", R"(a\b)"},
      {"c:", "c:"},
  };
  checkAll(posix::base, cases);
}

TEST(PathsPosix, Ext) {
  checkAll(posix::ext, kCommonExt);
  const PathCase cases[] = {
      {R"(a.dir\b)", R"(.dir\b)"},
  };
  checkAll(posix::ext, cases);
}

TEST(PathsPosix, IsAbs) {
  for (const AbsCase& c : kPosixAbsCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(posix::isAbs(c.path), c.abs);
  }
  EXPECT_FALSE(posix::isAbs(R"(C:\x)"));
  EXPECT_FALSE(posix::isAbs(R"(\\host\share)"));
  EXPECT_TRUE(posix::isAbs("/Пользователи"));
}

TEST(PathsPosix, IsRoot) {
  const RootCase cases[] = {
      {"/", true}, {"//", true}, {"/.", true}, {"/usr/..", true}, {"/../", true},
      {"/opt/kaldo", false}, {"/opt/..", true}, {R"(C:\)", false}, {"/Пользователи", false},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(posix::isRoot(c.path), c.root);
  }
}

TEST(PathsPosix, IsSeparator) {
  EXPECT_TRUE(posix::isSeparator('/'));
  EXPECT_FALSE(posix::isSeparator('\\'));
}

// ----------------------------------------------------------------- native

TEST(PathsNative, FollowsTheRulesOfTheTargetPlatform) {
#ifdef _WIN32
  EXPECT_EQ(kSeparator, '\\');
  EXPECT_EQ(clean("C:/a/../b/"), R"(C:\b)");
  EXPECT_EQ(join({"C:", "a/b"}), R"(C:a\b)");
  EXPECT_EQ(dir(R"(C:\a\b.txt)"), R"(C:\a)");
  EXPECT_EQ(base(R"(C:\a\b.txt)"), "b.txt");
  EXPECT_EQ(ext(R"(C:\a.d\b)"), "");
  EXPECT_TRUE(isAbs(R"(C:\a)"));
  EXPECT_FALSE(isAbs("/a"));
#else
  EXPECT_EQ(kSeparator, '/');
  EXPECT_EQ(clean(R"(/a\b/../c/)"), "/c");
  EXPECT_EQ(join({"C:", "a/b"}), "C:/a/b");
  EXPECT_EQ(dir(R"(/a/b\c)"), "/a");
  EXPECT_EQ(base(R"(/a/b\c)"), R"(b\c)");
  EXPECT_EQ(ext(R"(/a.d\b)"), R"(.d\b)");
  EXPECT_TRUE(isAbs("/a"));
  EXPECT_FALSE(isAbs(R"(C:\a)"));
#endif
}

}  // namespace
}  // namespace updater::paths
