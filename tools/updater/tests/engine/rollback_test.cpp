#include "engine/rollback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine_fixture.h"
#include "platform/long_path.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/wide.h"
#endif

namespace updater::engine_test {
namespace {

using Lines = std::vector<std::string>;

class Rollback : public EngineTest {
 protected:
  std::string install = box.path({"Programs", "KALDO"});
  std::string backup = box.path({"appdata", "Kaldo", "updates", "backup", "20261004T072758Z"});

  Lines restoreLines(int entries) const {
    return {"ROLLBACK: Reading install directory...",
            "ROLLBACK: Removing " + std::to_string(entries) + " entries from install directory...",
            "ROLLBACK: Restoring from backup: " + backup, "Copying tree: " + backup + " \u2192 " + install};
  }
};

TEST_F(Rollback, InstallDirectoryGetsTheBackupBackAndTheUpdaterIsSpared) {
  makeTree(install,
           {{"KALDO.exe", "broken new app"}, {"new.dll", "added by the update"}, {"Updater.exe", "new updater"}});
  makeTree(backup, {{"KALDO.exe", "old app"}, {"Updater.exe", "old updater"}});

  auto restored = rollback(install, backup, log, io);

  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(readTree(install), sorted({
                                   {"KALDO.exe", "old app"},
                                   {"Updater.exe", "old updater"},
                                   {"Updater.exe.old", "new updater"},
                               }));
  EXPECT_EQ(readTree(backup), sorted({{"KALDO.exe", "old app"}, {"Updater.exe", "old updater"}}));
  EXPECT_EQ(log.messages, (Lines{
                              "ROLLBACK: Reading install directory...",
                              "ROLLBACK: Removing 3 entries from install directory...",
                              "  ROLLBACK: Skipping Updater.exe (self)",
                              "ROLLBACK: Restoring from backup: " + backup,
                              "Copying tree: " + backup + " \u2192 " + install,
                              "  Swapped out: Updater.exe \u2192 Updater.exe.old",
                              "  Total files copied: 2",
                          }));
  // A restore reported back survives a power cut.
  EXPECT_EQ(fs.notDurableBefore(longPath(install), fs.history().size()), "");
}

TEST_F(Rollback, UpdaterInAnyLetterCaseStaysWhenTheBackupHasNone) {
  for (const char* name : {"Updater.exe", "updater.EXE"}) {
    SCOPED_TRACE(name);
    testing::Sandbox sandbox;
    testing::RecordingLogger lines;
    const std::string installDir = sandbox.path({"install"});
    const std::string backupDir = sandbox.path({"backup"});
    makeTree(installDir, {{name, "running updater"}, {"KALDO.exe", "new"}});
    makeTree(backupDir, {{"KALDO.exe", "old"}});

    auto restored = rollback(installDir, backupDir, lines, io);

    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(readTree(installDir), sorted({{name, "running updater"}, {"KALDO.exe", "old"}}));
    ASSERT_GE(lines.messages.size(), 3u);
    EXPECT_EQ(lines.messages[2], "  ROLLBACK: Skipping Updater.exe (self)");
  }
}

TEST_F(Rollback, MissingInstallDirectoryIsReportedAndNothingHappens) {
  makeTree(backup, {{"KALDO.exe", "old app"}});
  auto restored = rollback(install, backup, log, io);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(errorIs(restored.error(), ErrorKind::NotFound)) << restored.error().message();
  EXPECT_FALSE(exists(install));
  EXPECT_EQ(log.messages, Lines{"ROLLBACK: Reading install directory..."});
}

TEST_F(Rollback, WhatNoBackupHoldsSurvivesAtEveryDepth) {
  // The backup copy leaves these out, so the rollback could never bring
  // them back: user data, sign-in tokens, logs.
  makeTree(install, {
                        {"KALDO.exe", "broken"},
                        {"_app_data/db.sqlite", "user data"},
                        {"auth/token.json", "token"},
                        {"Node_Modules/x/index.js", "js"},
                        {"logs/app.log", "log"},
                        {"crash.LOG", "crash"},
                        {"sub/deep/auth/x", "nested token"},
                        {"sub/trace.log", "trace"},
                        {"sub/other.dll", "new library"},
                        {"sub/empty/", ""},
                        {"plugins/p/p.dll", "plugin"},
                    });
  makeTree(backup, {{"KALDO.exe", "old app"}});

  auto restored = rollback(install, backup, log, io);

  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(readTree(install), sorted({
                                   {"KALDO.exe", "old app"},
                                   {"Node_Modules/", ""},
                                   {"Node_Modules/x/", ""},
                                   {"Node_Modules/x/index.js", "js"},
                                   {"_app_data/", ""},
                                   {"_app_data/db.sqlite", "user data"},
                                   {"auth/", ""},
                                   {"auth/token.json", "token"},
                                   {"crash.LOG", "crash"},
                                   {"logs/", ""},
                                   {"logs/app.log", "log"},
                                   {"sub/", ""},
                                   {"sub/deep/", ""},
                                   {"sub/deep/auth/", ""},
                                   {"sub/deep/auth/x", "nested token"},
                                   {"sub/trace.log", "trace"},
                               }));
  Lines want = restoreLines(8);
  want.push_back("  Total files copied: 1");
  EXPECT_EQ(log.messages, want);
}

TEST_F(Rollback, EntriesThatResistRemovalStayAndAreReplacedFromTheBackup) {
  // A file still held open, and a folder that cannot be read.
  makeTree(install, {{"locked.dll", "new, in use"}, {"sealed/inner.txt", "x"}, {"free.txt", "f"}});
  makeTree(backup, {{"locked.dll", "old"}});
  fs.fail(FsOp::Remove, "locked.dll");
  fs.fail(FsOp::ListNames, "sealed");

  auto restored = rollback(install, backup, log, io);

  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(readTree(install), sorted({
                                   {"locked.dll", "old"},
                                   {"locked.dll.old", "new, in use"},
                                   {"sealed/", ""},
                                   {"sealed/inner.txt", "x"},
                               }));
  Lines want = restoreLines(3);
  want.push_back("  Swapped out: locked.dll \u2192 locked.dll.old");
  want.push_back("  Total files copied: 1");
  EXPECT_EQ(log.messages, want);
}

TEST_F(Rollback, CopyBackFailureIsReturnedUnchanged) {
  makeTree(install, {{"KALDO.exe", "broken"}});
  makeTree(backup, {{"KALDO.exe", "old app"}});
  fs.fail(FsOp::OpenRead, "KALDO.exe", -1, Error("open KALDO.exe: I/O error"));
  auto restored = rollback(install, backup, log, io);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "open KALDO.exe: I/O error");
  EXPECT_EQ(log.messages.back(), "  Total files copied: 1");
}

TEST_F(Rollback, LinksAreRemovedWithoutTouchingWhatTheyPointAt) {
  const std::string outside = box.path({"elsewhere"});
  makeTree(outside, {{"precious.txt", "keep"}});
  makeTree(install, {{"KALDO.exe", "broken"}});
  const std::string link = paths::join({install, "link"});
  testing::makeFolderLink(outside, link);
  makeTree(backup, {{"KALDO.exe", "old app"}});

  auto restored = rollback(install, backup, log, io);

  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(readTree(outside), (Tree{{"precious.txt", "keep"}}));
  if (testing::underWine()) {
    // Wine removes no link to a folder (RemoveDirectoryW and a delete
    // disposition both take the folder for the link): it stays, a link.
    EXPECT_EQ(platform::systemFileSystem().lstat(link)->kind, platform::EntryKind::Symlink);
    EXPECT_EQ(testing::readText(paths::join({install, "KALDO.exe"})), "old app");
  } else {
    EXPECT_EQ(readTree(install), (Tree{{"KALDO.exe", "old app"}}));
  }
}

}  // namespace
}  // namespace updater::engine_test

namespace updater::engine_test {
namespace {

// A restore empties the install first: a folder that is plainly no
// installation of the backup (a home folder typed by mistake) is refused,
// while an install that lost files, or an empty folder, stays restorable.
TEST(RestoreTarget, OnlyAFolderThatSharesNoNameWithTheBackupIsRefused) {
  testing::Sandbox box;
  const std::string backup = box.path({"backup"});
  makeTree(backup, {{"KALDO.exe", "app"}, {"Updater.exe", "u"}, {"data/config.json", "c"}, {"readme.txt", "r"}});
  const struct {
    const char* name;
    Tree install;  // written below <sandbox>/<name>; "-" alone: the folder is not made
    bool refused;
  } cases[] = {
      {"an installation", {{"KALDO.exe", "new"}, {"data/config.json", "n"}}, false},
      {"an install that lost KALDO.exe", {{"data/config.json", "c"}, {"plugins/p.dll", "p"}}, false},
      {"an empty folder", {}, false},
      {"no folder at all", {{"-", ""}}, false},
      {"only what a restore spares", {{"_app_data/state.json", "s"}, {"app.log", "l"}, {"Updater.exe", "u"}}, false},
      {"a home folder", {{"Documents/thesis.docx", "years of work"}, {"Pictures/cat.jpg", "cat"}}, true},
      // The updater is spared by a restore, so it shows nothing.
      {"a downloads folder with the updater in it", {{"Updater.exe", "u"}, {"Documents/a.txt", "a"}}, true},
#ifdef _WIN32
      {"names in another letter case", {{"kaldo.EXE", "app"}, {"Documents/a.txt", "a"}}, false},
#else
      {"names in another letter case", {{"kaldo.EXE", "app"}, {"Documents/a.txt", "a"}}, true},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string install = box.path({c.name});
    const bool made = c.install.empty() || c.install[0].first != "-";
    if (made) (void)platform::createDirectories(install);
    if (made) makeTree(install, c.install);
    const Status checked = checkRestoreTarget(install, backup);
    EXPECT_EQ(!checked, c.refused) << (checked ? "accepted" : checked.error().message());
    if (!checked) {
      EXPECT_EQ(checked.error().message(),
                install + " holds files, but none of the names at the top of the backup " + backup +
                    ": it does not look like an installation of it, and a restore would delete what it holds");
    }
  }
}

}  // namespace
}  // namespace updater::engine_test
