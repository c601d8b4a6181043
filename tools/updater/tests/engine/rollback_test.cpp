/*
 * Runs rollback() and checkRestoreTarget() on real folder trees in a sandbox. The rollback tests
 * write an install tree and mostly a backup tree, call rollback() and compare what is left on disk
 * with what was logged. The expected results show its order: read the install, remove what may go,
 * then copy the backup over whatever stayed, moving a file in the way aside as ".old". Failures
 * are injected through the fixture's file system, so they need no real locks or damaged disks. The
 * last test covers the decision whether a folder may be restored at all, as a table of folders and
 * expected refusals.
 */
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

// Holds the two paths and the common log prefix. Each test gets a fresh object, so trees, injected
// failures and log lines do not carry over from one test to the next.
class Rollback : public EngineTest {
 protected:
  // Only a path: nothing is created here. A test that skips makeTree() for it has no install
  // directory, which the missing-directory test relies on.
  std::string install = box.path({"Programs", "KALDO"});
  // Lies beside the install and not below it, so emptying the install cannot reach the backup.
  std::string backup = box.path({"appdata", "Kaldo", "updates", "backup", "20261004T072758Z"});

  // Gives the four lines a rollback logs up to the start of the copy, when it passes no updater on
  // the way. The number counts the top-level entries found, including those that then stay, so it
  // is not the number of deletions. Callers append the lines of the copy itself.
  Lines restoreLines(int entries) const {
    return {"ROLLBACK: Reading install directory...",
            "ROLLBACK: Removing " + std::to_string(entries) + " entries from install directory...",
            "ROLLBACK: Restoring from backup: " + backup, "Copying tree: " + backup + " \u2192 " + install};
  }
};

// Follows a whole successful run. The updater is skipped by the removal, yet it is still replaced
// from the backup by the copy that follows.
TEST_F(Rollback, InstallDirectoryGetsTheBackupBackAndTheUpdaterIsSpared) {
  makeTree(install,
           {{"KALDO.exe", "broken new app"}, {"new.dll", "added by the update"}, {"Updater.exe", "new updater"}});
  makeTree(backup, {{"KALDO.exe", "old app"}, {"Updater.exe", "old updater"}});

  auto restored = rollback(install, backup, log, io);

  // The text after << is built only when the assertion fails, which is the case where there is an
  // error to read. ASSERT ends the test there, as the checks below mean nothing without a finished
  // restore.
  ASSERT_TRUE(restored) << restored.error().message();
  // new.dll is gone because the backup does not hold it. Updater.exe was still in place when the
  // copy reached it, so it was moved to Updater.exe.old before the old one was written.
  EXPECT_EQ(readTree(install), sorted({
                                   {"KALDO.exe", "old app"},
                                   {"Updater.exe", "old updater"},
                                   {"Updater.exe.old", "new updater"},
                               }));
  // The restore copies and does not move, so the same backup can serve again.
  EXPECT_EQ(readTree(backup), sorted({{"KALDO.exe", "old app"}, {"Updater.exe", "old updater"}}));
  // The whole list is compared, so an added, lost or reordered line fails the test. Three entries
  // are announced although one of them is skipped, and two files are copied because the backup's
  // updater counts too.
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

// With no updater in the backup, one that was removed could not come back. The name must therefore
// be recognised in any spelling, on file systems that tell letter cases apart as well.
TEST_F(Rollback, UpdaterInAnyLetterCaseStaysWhenTheBackupHasNone) {
  for (const char* name : {"Updater.exe", "updater.EXE"}) {
    SCOPED_TRACE(name);
    // Each pass has its own sandbox and logger, so the second spelling meets neither the files nor
    // the lines of the first.
    testing::Sandbox sandbox;
    testing::RecordingLogger lines;
    const std::string installDir = sandbox.path({"install"});
    const std::string backupDir = sandbox.path({"backup"});
    makeTree(installDir, {{name, "running updater"}, {"KALDO.exe", "new"}});
    makeTree(backupDir, {{"KALDO.exe", "old"}});

    auto restored = rollback(installDir, backupDir, lines, io);

    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(readTree(installDir), sorted({{name, "running updater"}, {"KALDO.exe", "old"}}));
    // Guards the index below: reading messages[2] needs at least three lines.
    ASSERT_GE(lines.messages.size(), 3u);
    // The line shows the fixed spelling Updater.exe even when the file on disk is updater.EXE.
    EXPECT_EQ(lines.messages[2], "  ROLLBACK: Skipping Updater.exe (self)");
  }
}

// The install is read before anything is written. If that fails with NotFound, the copy does not
// start, so no half-made install appears where there was none.
TEST_F(Rollback, MissingInstallDirectoryIsReportedAndNothingHappens) {
  makeTree(backup, {{"KALDO.exe", "old app"}});
  auto restored = rollback(install, backup, log, io);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(errorIs(restored.error(), ErrorKind::NotFound)) << restored.error().message();
  EXPECT_FALSE(exists(install));
  // One line only: the run ended before the removal was announced.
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
  // The backup holds a single file, so anything else found in the install afterwards survived the
  // removal and was not copied back.
  makeTree(backup, {{"KALDO.exe", "old app"}});

  auto restored = rollback(install, backup, log, io);

  ASSERT_TRUE(restored) << restored.error().message();
  // A folder stays as long as something below it is spared: sub/ loses other.dll and empty/ but
  // keeps trace.log and deep/auth/x. plugins/ holds nothing of the kind and goes entirely.
  // Node_Modules and crash.LOG show that letter case does not matter.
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
  // Eight is the number of top-level names: KALDO.exe, _app_data, auth, Node_Modules, logs,
  // crash.LOG, sub and plugins. Unlike the updater, the spared entries get no line of their own.
  Lines want = restoreLines(8);
  want.push_back("  Total files copied: 1");
  EXPECT_EQ(log.messages, want);
}

// A failed removal does not end the rollback. Giving up halfway would leave an install that is
// partly emptied and not yet restored.
TEST_F(Rollback, EntriesThatResistRemovalStayAndAreReplacedFromTheBackup) {
  // A file still held open, and a folder that cannot be read.
  makeTree(install, {{"locked.dll", "new, in use"}, {"sealed/inner.txt", "x"}, {"free.txt", "f"}});
  makeTree(backup, {{"locked.dll", "old"}});
  // Only the removal fails. Renaming the file still works, and that is how the copy gets it out of
  // the way later.
  fs.fail(FsOp::Remove, "locked.dll");
  fs.fail(FsOp::ListNames, "sealed");

  auto restored = rollback(install, backup, log, io);

  ASSERT_TRUE(restored) << restored.error().message();
  // free.txt is removed as usual. locked.dll is moved aside and replaced, while sealed/ keeps its
  // content because its names could not be listed.
  EXPECT_EQ(readTree(install), sorted({
                                   {"locked.dll", "old"},
                                   {"locked.dll.old", "new, in use"},
                                   {"sealed/", ""},
                                   {"sealed/inner.txt", "x"},
                               }));
  // Neither failure is logged: after the usual prefix come only the swap and the total.
  Lines want = restoreLines(3);
  want.push_back("  Swapped out: locked.dll \u2192 locked.dll.old");
  want.push_back("  Total files copied: 1");
  EXPECT_EQ(log.messages, want);
}

TEST_F(Rollback, CopyBackFailureIsReturnedUnchanged) {
  makeTree(install, {{"KALDO.exe", "broken"}});
  makeTree(backup, {{"KALDO.exe", "old app"}});
  // The count -1 makes every matching call fail, so trying again would not help either.
  fs.fail(FsOp::OpenRead, "KALDO.exe", -1, Error("open KALDO.exe: I/O error"));
  auto restored = rollback(install, backup, log, io);
  ASSERT_FALSE(restored);
  // The whole message is compared: rollback() puts no text of its own in front of the copy's
  // error.
  EXPECT_EQ(restored.error().message(), "open KALDO.exe: I/O error");
  EXPECT_EQ(log.messages.back(), "  Total files copied: 1");
}

// The install's links and special files are its own, and no backup holds
// them: they stay where they are, and what they lead to is never touched.
TEST_F(Rollback, LinksAndSpecialFilesStayWhereTheyAre) {
  // Outside the install, so a removal that followed the link would show as a missing precious.txt.
  const std::string outside = box.path({"elsewhere"});
  makeTree(outside, {{"precious.txt", "keep"}});
  makeTree(install, {{"KALDO.exe", "broken"}, {"plugins/p.dll", "new plugin"}});
  testing::makeFolderLink(outside, paths::join({install, "link"}));
  // Making a file link may be refused, as on Windows without the needed right. The result is kept
  // so that the expected tree names the link only if it exists.
  const bool fileLink =
      testing::makeFileLink(paths::join({outside, "precious.txt"}), paths::join({install, "plugins", "file link"}));
#ifndef _WIN32
  ASSERT_TRUE(testing::makeFifo(paths::join({install, "pipe"})));
#endif
  makeTree(backup, {{"KALDO.exe", "old app"}});

  auto restored = rollback(install, backup, log, io);

  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(readTree(outside), (Tree{{"precious.txt", "keep"}}));
  // readTree() reports a link as one entry with a marker as its content, so this also shows that
  // the link was not replaced by a real folder.
  Tree expected = {{"KALDO.exe", "old app"}, {"link", std::string(testing::kLinkEntry)}};
  // plugins/ outlives the removal of p.dll only because the file link is in it. Without that link
  // the folder goes too.
  if (fileLink) expected.insert(expected.end(), {{"plugins/", ""}, {"plugins/file link", std::string(testing::kLinkEntry)}});
#ifndef _WIN32
  expected.push_back({"pipe", std::string(testing::kSpecialEntry)});
#endif
  EXPECT_EQ(readTree(install), sorted(expected));
}

// A backup's folder where the install now has a link would be restored into
// the folder the link leads to: refused before anything is removed.
TEST_F(Rollback, ABackupFolderWhereTheInstallHasALinkIsRefusedUntouched) {
  // Holds a config.json with the same name as the backup's, so a copy through the link would
  // overwrite it and be noticed.
  const std::string outside = box.path({"elsewhere"});
  makeTree(outside, {{"config.json", "the other folder's"}});
  makeTree(install, {{"KALDO.exe", "broken"}});
  testing::makeFolderLink(outside, paths::join({install, "data"}));
  makeTree(backup, {{"KALDO.exe", "old app"}, {"data/config.json", "old config"}});
  // Taken after the link is made, so the comparison below covers the link as well as the files.
  const Tree before = readTree(install);

  auto restored = rollback(install, backup, log, io);

  ASSERT_FALSE(restored);
  // Only the start of the message is fixed here: the path of the link inside the install, then the
  // reason.
  EXPECT_TRUE(restored.error().message().starts_with(paths::join({install, "data"}) + " is a link: ")) <<
      restored.error().message();
  // KALDO.exe still reads "broken": the links are checked before the removal, not when the copy
  // reaches data/.
  EXPECT_EQ(readTree(install), before);
  EXPECT_EQ(readTree(outside), (Tree{{"config.json", "the other folder's"}}));
}

}  // namespace
}  // namespace updater::engine_test

namespace updater::engine_test {
namespace {

// A restore empties the install first: a folder that is plainly no
// installation of the backup (a home folder typed by mistake, even one that
// happens to hold a readme.txt and a data folder) is refused, naming what
// would be deleted, while an install that lost files, or an empty folder,
// stays restorable.
TEST(RestoreTarget, OnlyAFolderThatLooksLikeAnInstallationOfTheBackupIsRestored) {
  testing::Sandbox box;
  const std::string backup = box.path({"backup"});
  // The yardstick for all cases: names are compared with KALDO.exe, Updater.exe, data and
  // readme.txt. Of the install that lost KALDO.exe, two of three top-level names are here and it
  // is accepted; of the home folder that shares names, two of four, and it is refused.
  makeTree(backup, {{"KALDO.exe", "app"}, {"Updater.exe", "u"}, {"data/config.json", "c"}, {"readme.txt", "r"}});
  const struct {
    const char* name;
    Tree install;  // written below <sandbox>/<name>; "-" alone: the folder is not made
    std::string deleted;  // refused: the entries the message names; empty: accepted
  } cases[] = {
      {"an installation", {{"KALDO.exe", "new"}, {"data/config.json", "n"}}, ""},
      {"an install that lost KALDO.exe", {{"data/config.json", "c"}, {"readme.txt", "r"}, {"plugins/p.dll", "p"}}, ""},
      {"an install with the release record only", {{".kaldo-release", "{}"}, {"Documents/a.txt", "a"}}, ""},
      {"an empty folder", {}, ""},
      {"no folder at all", {{"-", ""}}, ""},
      {"only what a restore spares", {{"_app_data/state.json", "s"}, {"app.log", "l"}, {"Updater.exe", "u"}}, ""},
      // A folder that holds only what a restore spares loses nothing.
      {"an install left with its logs", {{"logs/app.log", "l"}, {"logs/old/", ""}, {"readme.txt", "r"}}, ""},
      {"a home folder", {{"Documents/thesis.docx", "years of work"}, {"Pictures/cat.jpg", "cat"}}, "Documents, Pictures"},
      // Two names in common, but most of what it holds is the user's.
      {"a home folder that shares names",
       {{"readme.txt", "mine"}, {"data/notes.txt", "n"}, {"Documents/thesis.docx", "t"}, {"Pictures/cat.jpg", "c"}},
       "Documents, Pictures, data, readme.txt"},
      {"many entries",
       {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}, {"e", ""}, {"f", ""}, {"g", ""}, {"readme.txt", ""}},
       "a, b, c, d, e and 3 more"},
      // The updater is spared by a restore, so it shows nothing.
      {"a downloads folder with the updater in it", {{"Updater.exe", "u"}, {"Documents/a.txt", "a"}}, "Documents"},
#ifdef _WIN32
      {"names in another letter case", {{"kaldo.EXE", "app"}, {"Documents/a.txt", "a"}}, ""},
#else
      {"names in another letter case", {{"kaldo.EXE", "app"}, {"Documents/a.txt", "a"}}, "Documents, kaldo.EXE"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is also the folder name, so it must be unique in the table and valid as a file
    // name on each platform.
    const std::string install = box.path({c.name});
    // The test for an empty tree comes first because element 0 of an empty vector must not be
    // read. An empty tree means an empty folder, "-" means none.
    const bool made = c.install.empty() || c.install[0].first != "-";
    // Makes the folder itself, which a tree without entries would not bring about.
    if (made) (void)platform::createDirectories(install);
    if (made) makeTree(install, c.install);
    const Status checked = checkRestoreTarget(install, backup);
    // Both sides are turned into bool: a refusal is expected exactly when the case names entries
    // that would be deleted.
    EXPECT_EQ(!checked, !c.deleted.empty()) << (checked ? "accepted" : checked.error().message());
    if (!checked) {
      // At most five names are listed, then a count: eight entries give "a, b, c, d, e and 3
      // more".
      EXPECT_EQ(checked.error().message(),
                install + " does not look like an installation of the backup " + backup +
                    " (no KALDO.exe, no release record, and most of what it holds is not in the backup): a restore "
                    "would delete " + c.deleted);
    }
  }
}

}  // namespace
}  // namespace updater::engine_test
