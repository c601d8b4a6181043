#include "engine/backup_location.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/copy_tree.h"
#include "engine_fixture.h"
#include "platform/file_system.h"
#include "platform/long_path.h"

namespace updater::engine_test {
namespace {

struct OverlapCase {
  std::string_view first;
  std::string_view second;
  PathOverlap overlap;
};

TEST(PathOverlapRules, WindowsPathsIgnoreLetterCase) {
  const OverlapCase cases[] = {
      {R"(C:\KALDO)", R"(C:\KALDO)", PathOverlap::Same},
      {R"(c:\kaldo)", R"(C:\Kaldo)", PathOverlap::Same},
      {R"(C:\Пользователи\KALDO)", R"(C:\пользователи\kaldo)", PathOverlap::Same},
      {R"(C:\KALDO\backup)", R"(C:\KALDO)", PathOverlap::FirstInsideSecond},
      {R"(C:\kaldo\B\C)", R"(C:\KALDO)", PathOverlap::FirstInsideSecond},
      {R"(C:\)", R"(C:\KALDO)", PathOverlap::SecondInsideFirst},
      {R"(C:\Backups)", R"(C:\Backups\KALDO)", PathOverlap::SecondInsideFirst},
      // A common beginning is not a parent.
      {R"(C:\KALDO-backup)", R"(C:\KALDO)", PathOverlap::Apart},
      {R"(C:\KALDO)", R"(C:\KALDO2)", PathOverlap::Apart},
      {R"(D:\KALDO)", R"(C:\KALDO)", PathOverlap::Apart},
      {R"(\\server\share\KALDO\b)", R"(\\SERVER\Share\kaldo)", PathOverlap::FirstInsideSecond},
  };
  for (const OverlapCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} | {}", c.first, c.second));
    EXPECT_EQ(pathOverlap(c.first, c.second, true, '\\'), c.overlap);
  }
}

TEST(PathOverlapRules, PosixPathsKeepLetterCase) {
  const OverlapCase cases[] = {
      {"/opt/kaldo", "/opt/kaldo", PathOverlap::Same},
      {"/opt/Kaldo", "/opt/kaldo", PathOverlap::Apart},
      {"/opt/kaldo/backup", "/opt/kaldo", PathOverlap::FirstInsideSecond},
      {"/", "/opt/kaldo", PathOverlap::SecondInsideFirst},
      {"/opt", "/opt/kaldo", PathOverlap::SecondInsideFirst},
      {"/opt/kaldo-backup", "/opt/kaldo", PathOverlap::Apart},
      {"/opt/kaldo", "/srv/kaldo", PathOverlap::Apart},
  };
  for (const OverlapCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} | {}", c.first, c.second));
    EXPECT_EQ(pathOverlap(c.first, c.second, false, '/'), c.overlap);
  }
}

// The folders are compared in their absolute, clean forms: relative paths
// name folders of the current directory, and the message shows those.
TEST(CheckBackupPlacement, RelativeFormsOfTheSameFolderAreCaught) {
  auto cwd = platform::absolutePath("");
  ASSERT_TRUE(cwd) << cwd.error().message();
  const std::string install = paths::join({*cwd, "kaldo"});
  const struct {
    const char* backup;
    std::string error;  // empty: accepted
  } cases[] = {
      {"kaldo", install + " is the install directory"},
      {"./kaldo/../kaldo/.", install + " is the install directory"},
      {"kaldo/backups/1", paths::join({install, "backups", "1"}) + " lies inside the install directory " + install},
      {".", "the install directory " + install + " lies inside " + *cwd},
      {"kaldo-backups", ""},
      {"other/kaldo", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backup);
    const Status placed = checkBackupPlacement("kaldo", c.backup);
    if (c.error.empty()) {
      EXPECT_TRUE(placed) << placed.error().message();
    } else {
      ASSERT_FALSE(placed);
      EXPECT_EQ(placed.error().message(), c.error);
    }
  }
}

// Links and junctions are the folders they lead to: a backup that reaches
// the install through one is caught like a plain one, and the message says
// where the link led.
TEST(CheckBackupPlacement, LinksAreComparedAsTheFoldersTheyLeadTo) {
  testing::Sandbox box;
  box.mkdir({"install", "backups"});
  box.mkdir({"elsewhere"});
  testing::makeFolderLink(box.path({"install"}), box.path({"link to install"}));
  testing::makeFolderLink(box.path({"install", "backups"}), box.path({"shortcut"}));
  testing::makeFolderLink(box.path({"elsewhere"}), box.path({"link elsewhere"}));
  auto root = platform::resolvedPath(box.root());
  ASSERT_TRUE(root) << root.error().message();
  const std::string install = paths::join({*root, "install"});
  const auto via = [&](std::initializer_list<std::string_view> named, std::initializer_list<std::string_view> real) {
    return box.path(named) + " (which leads to " + paths::join({*root, paths::join(real)}) + ")";
  };
  const struct {
    const char* name;
    std::string install;
    std::string backup;
    std::string error;  // empty: accepted
  } cases[] = {
      {"a link to the install", box.path({"install"}), box.path({"link to install"}),
       via({"link to install"}, {"install"}) + " is the install directory"},
      {"below a link to the install", box.path({"install"}), box.path({"link to install", "b1"}),
       via({"link to install", "b1"}, {"install", "b1"}) + " lies inside the install directory " + install},
      {"below a link that leads inside the install", box.path({"install"}), box.path({"shortcut", "b1"}),
       via({"shortcut", "b1"}, {"install", "backups", "b1"}) + " lies inside the install directory " + install},
      {"the install named by a link", box.path({"link to install"}), box.path({"install", "b1"}),
       box.path({"install", "b1"}) + " lies inside the install directory " + via({"link to install"}, {"install"})},
      {"a link that holds the install", box.path({"install"}), box.path({"link to install", ".."}),
       "the install directory " + install + " lies inside " + *root},
      {"a link elsewhere", box.path({"install"}), box.path({"link elsewhere", "b1"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status placed = checkBackupPlacement(c.install, c.backup);
    if (c.error.empty()) {
      EXPECT_TRUE(placed) << placed.error().message();
    } else {
      ASSERT_FALSE(placed);
      EXPECT_EQ(placed.error().message(), c.error);
    }
  }
}

#ifdef _WIN32
// The long-path prefix does not make another folder of the same one.
TEST(CheckBackupPlacement, TheLongPathPrefixNamesTheSameFolder) {
  auto cwd = platform::absolutePath("");
  ASSERT_TRUE(cwd) << cwd.error().message();
  const std::string install = paths::join({*cwd, "kaldo"});
  Status placed = checkBackupPlacement("kaldo", R"(\\?\)" + install);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message(), install + " is the install directory");

  placed = checkBackupPlacement(R"(\\server\share\kaldo)", R"(\\?\UNC\server\share\Kaldo\b)");
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message(),
            R"(\\server\share\Kaldo\b lies inside the install directory \\server\share\kaldo)");
}
#endif

class MarkedBackup : public EngineTest {
 protected:
  std::string install = box.path({"install"});
  std::string backup = box.path({"backup", "20261004T072758Z"});
  std::string marker = backup + ".incomplete";
};

// After a power cut the marker must either still be there or every file of
// the backup must be whole: the marker is on the disk before the first
// file, and every file before the marker goes.
TEST_F(MarkedBackup, EverythingIsOnTheDiskBeforeTheMarkerGoes) {
  makeTree(install, {{"KALDO.exe", "app"}, {"plugins/a.dll", "a"}, {"data/deep/c.txt", "c"}, {"app.log", "log"}});
  (void)platform::createDirectories(paths::dir(backup));

  ASSERT_TRUE(copyMarkedBackup(install, backup, log, io));

  const auto& history = fs.history();
  const std::size_t marked = fs.indexOf(FsOp::Create, longPath(marker));
  const std::size_t firstFile = fs.indexOf(FsOp::Create, longPath(paths::join({backup, "KALDO.exe"})));
  const std::size_t unmarked = fs.indexOf(FsOp::Remove, longPath(marker));
  ASSERT_LT(marked, history.size());
  ASSERT_LT(firstFile, history.size());
  ASSERT_LT(unmarked, history.size());
  EXPECT_EQ(fs.notDurableBefore(longPath(paths::dir(backup)), firstFile), "");
  EXPECT_EQ(fs.notDurableBefore(longPath(backup), unmarked), "");
  EXPECT_EQ(fs.calls(FsOp::Flush, "a.dll"), 1);
  EXPECT_FALSE(exists(marker));
  EXPECT_EQ(readTree(backup), sorted({{"KALDO.exe", "app"},
                                      {"data/", ""},
                                      {"data/deep/", ""},
                                      {"data/deep/c.txt", "c"},
                                      {"plugins/", ""},
                                      {"plugins/a.dll", "a"}}));
}

// A backup that cannot be made durable is no backup: the copy fails and the
// marker stays, so that no restore ever takes it for a whole one.
TEST_F(MarkedBackup, AFailedFlushKeepsTheMarkerAndFailsTheBackup) {
  makeTree(install, {{"KALDO.exe", "app"}, {"plugins/a.dll", "a"}});
  (void)platform::createDirectories(paths::dir(backup));
  const struct {
    const char* name;
    FsOp op;
    std::string pattern;
  } cases[] = {
      {"a file", FsOp::Flush, "a.dll"},
      {"the volume", FsOp::FlushVolume, longPath(backup)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FaultyFileSystem faulty;
    faulty.fail(c.op, c.pattern, 1);
    const Status made = copyMarkedBackup(install, backup, log, {faulty, clock});
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().message().find("injected failure"), std::string::npos) << made.error().message();
    EXPECT_TRUE(exists(marker));
    EXPECT_EQ(faulty.calls(FsOp::Remove, longPath(marker)), 0);
  }
}

// What a restore would bring back: the gate before a restore empties the
// install directory.
TEST_F(MarkedBackup, CountOfCopiedFilesFollowsTheSkipRules) {
  const struct {
    const char* name;
    Tree tree;
    std::uint64_t files;
  } cases[] = {
      {"empty", {}, 0},
      {"only folders", {{"a/", ""}, {"a/b/", ""}, {"c/", ""}}, 0},
      {"only what the copy leaves out", {{"_app_data/state.json", "s"}, {"x/auth/t", "t"}, {"u.log", "l"}}, 0},
      {"files at any depth", {{"KALDO.exe", "a"}, {"x/y/z.dll", "z"}, {"u.LOG", "l"}, {"node_modules/m", "m"}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = box.mkdir({c.name});
    makeTree(dir, c.tree);
    auto counted = countCopiedFiles(dir, io);
    ASSERT_TRUE(counted) << counted.error().message();
    EXPECT_EQ(*counted, c.files);
  }
  // A folder that cannot be read would stop the copy half-way: the count
  // fails instead, even when the folder is one the copy leaves out.
  const std::string dir = box.mkdir({"unreadable"});
  makeTree(dir, {{"KALDO.exe", "a"}, {"auth/t", "t"}});
  fs.fail(FsOp::ListNames, "auth");
  auto counted = countCopiedFiles(dir, io);
  ASSERT_FALSE(counted);
  EXPECT_NE(counted.error().message().find("injected failure"), std::string::npos);
}

}  // namespace
}  // namespace updater::engine_test

namespace updater::engine_test {
namespace {

// Two runs in one second would write the second backup into the first one's
// folder and swap the first one's files aside: the second waits for the
// next second instead, keeping the name's format.
TEST_F(EngineTest, ABackupNameThatIsTakenWaitsForTheNextSecond) {
  const std::string root = box.mkdir({"backup"});
  clock.wallStart = 1790000000;        // 2026-09-21T14:13:20Z
  clock.advance(std::chrono::milliseconds(400));

  const std::string first = newBackupDirectory(root, log, io);
  EXPECT_EQ(first, paths::join({root, "20260921T141320Z"}));
  EXPECT_TRUE(clock.sleeps.empty());
  ASSERT_TRUE(copyMarkedBackup(box.mkdir({"install"}), first, log, io));

  // In the same second: the name of the next.
  const std::string second = newBackupDirectory(root, log, io);
  EXPECT_EQ(second, paths::join({root, "20260921T141321Z"}));
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(600)}));
  EXPECT_EQ(log.messages.back(), "Backup folder " + first +
                                     " holds the backup of an earlier run in the same second: waiting for the next "
                                     "second");

  // A backup cut short before its folder was made still holds its name.
  testing::writeText(backupIncompleteMarker(second), "backup in progress\n");
  EXPECT_EQ(newBackupDirectory(root, log, io), paths::join({root, "20260921T141322Z"}));
  EXPECT_EQ(clock.sleeps.size(), 2u);
}

TEST(NewestBackupIn, OnlyAFolderOfBackupsNamesItsNewest) {
  testing::Sandbox box;
  const struct {
    const char* name;
    Tree tree;
    std::optional<std::string> newest;
  } cases[] = {
      {"the backup root", {{"20261004T072758Z/KALDO.exe", "a"}, {"20261105T101010Z/", ""}, {"20251231T235959Z/x", "x"}},
       "20261105T101010Z"},
      {"with a marker of a cut-short one", {{"20261004T072758Z/KALDO.exe", "a"}, {"20261004T072759Z.incomplete", "m"}},
       "20261004T072758Z"},
      {"a backup", {{"KALDO.exe", "a"}, {"data/x", "x"}}, std::nullopt},
      {"backups beside the program", {{"KALDO.exe", "a"}, {"20261004T072758Z/", ""}}, std::nullopt},
      {"a file named like a backup", {{"20261004T072758Z", "not a folder"}}, std::nullopt},
      {"names that only look alike", {{"20261004T072758/", ""}, {"2026100xT072758Z/", ""}}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = box.mkdir({c.name});
    makeTree(folder, c.tree);
    EXPECT_EQ(newestBackupIn(folder), c.newest);
  }
  // The common "latest" link beside the backups changes nothing.
  const std::string root = box.path({"the backup root"});
  testing::makeFolderLink(paths::join({root, "20261004T072758Z"}), paths::join({root, "latest"}));
  EXPECT_EQ(newestBackupIn(root), "20261105T101010Z");
}

}  // namespace
}  // namespace updater::engine_test
