/*
 * Checks how a file is cleared out of the way before a new one takes its place, and how the
 * leftovers are removed later. swapOutExisting() first tries to rename the target to its ".old"
 * name, falls back to deleting it, and gives up with an error only when both have run out of
 * attempts. cleanupOldFiles() walks a folder afterwards and deletes the ".old" files it finds.
 * Failures come from the fixture's file system and pauses go to its clock, so the retry timing is
 * checked exactly without any waiting.
 */
#include "engine/swap_out.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "platform/long_path.h"

namespace updater::engine_test {
namespace {

using testing::readText;
using testing::writeText;

using Pauses = std::vector<std::chrono::nanoseconds>;

// Provides a target, its aside path and the retry lines that several tests expect.
class SwapOut : public EngineTest {
 protected:
  std::string target = box.path({"KALDO.exe"});
  // In the same folder as the target, so moving the file aside is a plain rename and not a copy.
  std::string aside = box.path({"KALDO.exe.old"});

  // Builds the lines for the first failed renames. Each pause is one and a half times the one
  // before: 200, 300, 450, 675 ms. The count may be at most 4, the size of the table; a fifth
  // failure has no such line because no retry follows it.
  std::vector<std::string> renameWarnings(int count) const {
    const char* pauses[] = {"200ms", "300ms", "450ms", "675ms"};
    std::vector<std::string> lines;
    for (int n = 1; n <= count; ++n) {
      lines.push_back(fmt::format(
          "  WARN: Rename KALDO.exe \u2192 KALDO.exe.old failed (attempt {}/5): rename: sharing violation, retrying in "
          "{}...",
          n, pauses[n - 1]));
    }
    return lines;
  }
};

// Success here means that nothing blocks the path as far as can be seen, not that something was
// moved.
TEST_F(SwapOut, NothingToClearSucceedsWithoutALine) {
  const struct {
    const char* name;
    bool injectStatFailure;
  } cases[] = {
      {"nothing at the path", false},
      // Access denied and the like count as nothing there.
      {"path cannot be examined", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file system for each case, so the call counts start at zero and the injected failure
    // stays in its own case.
    testing::FaultyFileSystem faulty;
    testing::RecordingLogger lines;
    if (c.injectStatFailure) {
      // The file really exists in this case, so only the failing examination can explain that it
      // is left alone.
      writeText(target, "current");
      faulty.fail(FsOp::Lstat, "KALDO.exe", -1, Error("lstat KALDO.exe: denied", ErrorKind::AccessDenied));
    }
    auto cleared = swapOutExisting(target, lines, EngineIo{faulty, clock});
    EXPECT_TRUE(cleared) << cleared.error().message();
    EXPECT_EQ(lines.messages, std::vector<std::string>{});
    // The counts show that no attempt was made at all, which an empty log alone would not prove.
    EXPECT_EQ(faulty.calls(FsOp::Rename, "KALDO.exe"), 0);
    EXPECT_EQ(faulty.calls(FsOp::Remove, "KALDO.exe"), 0);
    EXPECT_FALSE(exists(aside));
  }
  // The clock is shared by both cases, so this one check after the loop covers them together.
  EXPECT_EQ(clock.sleeps, Pauses{});
}

TEST_F(SwapOut, ExistingTargetIsMovedAsideOverWhateverWasThere) {
  const struct {
    const char* name;
    const char* before;  // at the aside path: "" nothing, "file", "dir"
  } cases[] = {
      {"no earlier aside file", ""},
      {"stale aside file of an earlier run", "file"},
      {"empty folder at the aside path", "dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingLogger lines;
    // Written again in each pass, because the swap of the pass before moved the file away.
    writeText(target, "current");
    (void)platform::removeTree(aside);
    // The conversion to std::string makes this compare the text; comparing two const char* would
    // compare addresses.
    if (std::string(c.before) == "file") writeText(aside, "stale version from an earlier run");
    // A file cannot be renamed over a folder, so the empty folder has to be removed before the
    // rename can work.
    if (std::string(c.before) == "dir") box.mkdir({"KALDO.exe.old"});

    auto cleared = swapOutExisting(target, lines, io);

    ASSERT_TRUE(cleared) << cleared.error().message();
    EXPECT_FALSE(exists(target));
    // The aside file now holds the target's content: the stale version was replaced, not kept in
    // its place.
    EXPECT_EQ(readText(aside), "current");
    EXPECT_EQ(lines.messages, std::vector<std::string>{"  Swapped out: KALDO.exe \u2192 KALDO.exe.old"});
  }
  EXPECT_EQ(clock.sleeps, Pauses{});
}

// Another program may hold a file for a moment only, so a failed rename is repeated before
// anything harsher is tried.
TEST_F(SwapOut, RenameThatFailsThreeTimesSucceedsAtTheFourthAttempt) {
  writeText(target, "current");
  // The count 3 makes the first three calls fail and lets the fourth through to the real file
  // system.
  fs.fail(FsOp::Rename, "KALDO.exe", 3, Error("rename: sharing violation", ErrorKind::AccessDenied));

  auto cleared = swapOutExisting(target, log, io);

  ASSERT_TRUE(cleared) << cleared.error().message();
  auto want = renameWarnings(3);
  want.push_back("  Swapped out: KALDO.exe \u2192 KALDO.exe.old");
  EXPECT_EQ(log.messages, want);
  // Three failures give three pauses, 950 ms in all, and success is followed by none.
  EXPECT_EQ(clock.sleeps, (Pauses{200ms, 300ms, 450ms}));
  EXPECT_EQ(readText(aside), "current");
  // The delete fallback was not entered. Calls are counted by exact name, so the removal of an
  // earlier KALDO.exe.old does not show up here.
  EXPECT_EQ(fs.calls(FsOp::Remove, "KALDO.exe"), 0);
}

// Deleting is the second choice because it leaves no former version to go back to. It has its own
// five attempts, counted from 1 again.
TEST_F(SwapOut, TargetThatCannotBeMovedIsDeletedInstead) {
  writeText(target, "current");
  writeText(aside, "stale");
  fs.fail(FsOp::Rename, "KALDO.exe", -1, Error("rename: sharing violation", ErrorKind::AccessDenied));
  // Two failures, so the third delete succeeds. The log then has two warnings and the final line,
  // with none for a third attempt.
  fs.fail(FsOp::Remove, "KALDO.exe", 2, Error("remove: sharing violation", ErrorKind::AccessDenied));

  auto cleared = swapOutExisting(target, log, io);

  ASSERT_TRUE(cleared) << cleared.error().message();
  auto want = renameWarnings(4);
  want.push_back("  WARN: All rename attempts failed, trying direct delete for KALDO.exe");
  want.push_back("  WARN: Delete failed (attempt 1/5): remove: sharing violation, retrying in 1.0125s...");
  want.push_back("  WARN: Delete failed (attempt 2/5): remove: sharing violation, retrying in 1.0125s...");
  want.push_back("  Deleted: KALDO.exe");
  EXPECT_EQ(log.messages, want);
  // The delete pauses start where the growth of the rename pauses would go on, 675 ms times 1.5
  // being 1012.5 ms, and then stay at that value. Nothing is waited between the fifth rename and
  // the first delete.
  EXPECT_EQ(clock.sleeps, (Pauses{200ms, 300ms, 450ms, 675ms, 1012500us, 1012500us}));
  EXPECT_FALSE(exists(target));
  // The earlier aside file was removed before the renames.
  EXPECT_FALSE(exists(aside));
}

TEST_F(SwapOut, TargetThatCanBeNeitherMovedNorDeletedStaysAndBothCausesAreNamed) {
  writeText(target, "current");
  fs.fail(FsOp::Rename, "KALDO.exe", -1, Error("rename: sharing violation", ErrorKind::AccessDenied));
  fs.fail(FsOp::Remove, "KALDO.exe", -1, Error("remove: access denied", ErrorKind::AccessDenied));

  auto cleared = swapOutExisting(target, log, io);

  ASSERT_FALSE(cleared);
  // The last error of each phase is named, as the two can differ: here the rename met a sharing
  // violation and the delete was denied.
  EXPECT_EQ(cleared.error().message(),
            "failed to swap/delete KALDO.exe after 5 rename attempts and 5 delete attempts: "
            "rename=rename: sharing violation, delete=remove: access denied");
  // Printed, not wrapped: callers cannot mistake it for a sharing violation.
  EXPECT_EQ(cleared.error().cause(), nullptr);
  auto want = renameWarnings(4);
  want.push_back("  WARN: All rename attempts failed, trying direct delete for KALDO.exe");
  // Stops at 4 because the fifth failure leads to the returned error and not to another retry
  // line.
  for (int n = 1; n <= 4; ++n) {
    want.push_back(
        fmt::format("  WARN: Delete failed (attempt {}/5): remove: access denied, retrying in 1.0125s...", n));
  }
  EXPECT_EQ(log.messages, want);
  // 1.625 s renaming, 4.05 s deleting, nothing after either fifth attempt.
  EXPECT_EQ(clock.sleeps, (Pauses{200ms, 300ms, 450ms, 675ms, 1012500us, 1012500us, 1012500us, 1012500us}));
  // The fake clock starts at zero and moves only by the recorded pauses, so its time is their sum:
  // 1625 ms plus 4050 ms.
  EXPECT_EQ(clock.now(), 5675ms);
  EXPECT_EQ(fs.calls(FsOp::Rename, "KALDO.exe"), 5);
  EXPECT_EQ(fs.calls(FsOp::Remove, "KALDO.exe"), 5);
  // A failed call leaves the target readable with its old content, so the caller still has the
  // file it began with.
  EXPECT_EQ(readText(target), "current");
}

#ifdef _WIN32
// The long form must be worked out for the aside name itself. Adding ".old" to the target's
// converted path would give a plain path of 262 characters without the prefix.
TEST_F(SwapOut, AsideNameGetsItsOwnLongForm) {
  // The target stays just below the 260-byte limit, ".old" takes the
  // aside name across it.
  const std::size_t name = 258 - box.root().size() - 1;
  target = box.path({std::string(name, 'a')});
  aside = target + ".old";
  ASSERT_EQ(target.size(), 258u);
  // These two checks establish the premise: the same conversion leaves the target as it is and
  // prefixes the aside path.
  ASSERT_EQ(longPath(target), target);
  ASSERT_EQ(longPath(aside), "\\\\?\\" + aside);
  writeText(target, "current");

  auto cleared = swapOutExisting(target, log, io);

  ASSERT_TRUE(cleared) << cleared.error().message();
  // The aside path is removed once before the rename even though nothing is there, and the call
  // must already use the long form.
  EXPECT_EQ(fs.calls(FsOp::Remove, longPath(aside)), 1);
  EXPECT_EQ(readText(longPath(aside)), "current");
  EXPECT_TRUE(platform::systemFileSystem().remove(longPath(aside)));
}
#endif

// Adds nothing to the shared fixture; it gives the clean-up tests a suite name of their own.
class SwapOutCleanup : public EngineTest {};

// A name counts when it ends in ".old" in any letter case, and a bare ".old" counts as well. The
// ending must be the last part, so backup.old.zip and d.old.txt stay.
TEST_F(SwapOutCleanup, RemovesOldFilesAtEveryDepthAndNothingElse) {
  makeTree(box.root(), {
                           {".old", "bare"},
                           {"KALDO.exe", "app"},
                           {"a/b/lib.dll.old", "1"},
                           {"a/b/lib.dll", "2"},
                           {"backup.old.zip", "3"},
                           {"c.OLD", "4"},
                           {"d.old.txt", "5"},
                           {"e.old/f.old", "6"},
                           {"e.old/g.txt", "7"},
                           {"empty.old/", ""},
                       });

  // The four are .old, lib.dll.old, c.OLD and f.old. The folders e.old and empty.old match by name
  // but are not files: the first is searched, and both stay.
  EXPECT_EQ(cleanupOldFiles(box.root(), log, io), 4);

  EXPECT_EQ(readTree(box.root()), sorted({
                                      {"KALDO.exe", "app"},
                                      {"a/", ""},
                                      {"a/b/", ""},
                                      {"a/b/lib.dll", "2"},
                                      {"backup.old.zip", "3"},
                                      {"d.old.txt", "5"},
                                      {"e.old/", ""},
                                      {"e.old/g.txt", "7"},
                                      {"empty.old/", ""},
                                  }));
  // Lines show the file name without its folder and in the spelling found on disk. The order is
  // part of the check, so the walk has to visit names in a fixed order.
  EXPECT_EQ(log.messages, (std::vector<std::string>{"  Removed stale: .old", "  Removed stale: lib.dll.old",
                                                    "  Removed stale: c.OLD", "  Removed stale: f.old"}));
}

// A release that ships a file into the user's data moves the user's file
// aside; no backup holds that folder, so its ".old" files are the only
// copies and stay. Elsewhere the clean-up goes on as before.
TEST_F(SwapOutCleanup, LeavesTheServiceFoldersAlone) {
  makeTree(box.root(), {
                           {"KALDO.exe.old", "former app"},
                           {"_app_data/state.json", "new default"},
                           {"_app_data/state.json.old", "the user's state"},
                           {"data/AUTH/token.old", "the user's token"},
                           {"data/catalog.old", "former catalog"},
                           {"node_modules/m/x.old", "kept"},
                           {"plugins/a.dll.old", "former plugin"},
                       });

  // Only KALDO.exe.old, data/catalog.old and plugins/a.dll.old are counted. data/AUTH is passed
  // over although it is nested and in capitals, while its neighbour catalog.old in the same folder
  // is removed.
  EXPECT_EQ(cleanupOldFiles(box.root(), log, io), 3);

  EXPECT_EQ(readTree(box.root()), sorted({
                                      {"_app_data/", ""},
                                      {"_app_data/state.json", "new default"},
                                      {"_app_data/state.json.old", "the user's state"},
                                      {"data/", ""},
                                      {"data/AUTH/", ""},
                                      {"data/AUTH/token.old", "the user's token"},
                                      {"node_modules/", ""},
                                      {"node_modules/m/", ""},
                                      {"node_modules/m/x.old", "kept"},
                                      {"plugins/", ""},
                                  }));
  EXPECT_EQ(log.messages, (std::vector<std::string>{"  Removed stale: KALDO.exe.old", "  Removed stale: catalog.old",
                                                    "  Removed stale: a.dll.old"}));
  // The install directory itself is cleaned whatever its own name.
  const std::string named = box.mkdir({"auth"});
  // The folder names are tested for what lies below the starting directory, so an install that
  // happens to be called "auth" does not switch the clean-up off.
  makeTree(named, {{"x.old", "stale"}});
  EXPECT_EQ(cleanupOldFiles(named, log, io), 1);
}

// A directory that is not there gives the same result as one without old files; a caller cannot
// tell the two apart by the count.
TEST_F(SwapOutCleanup, MissingDirectoryGivesZero) {
  EXPECT_EQ(cleanupOldFiles(box.path({"absent"}), log, io), 0);
  EXPECT_EQ(log.messages, std::vector<std::string>{});
}

// The clean-up is a best effort: what cannot be removed now stays for a later run, and the walk
// goes on past it.
TEST_F(SwapOutCleanup, FailuresAreSkippedInSilenceAndNotCounted) {
  makeTree(box.root(), {
                           {"a.old", "locked"},
                           {"b.old", "free"},
                           {"locked/c.old", "unreachable"},
                           {"z/d.old", "free"},
                       });
  fs.fail(FsOp::Remove, "a.old");
  // The folder's names cannot be listed, so c.old inside it is never found.
  fs.fail(FsOp::ListNames, "locked");

  // b.old and z/d.old are the two. Each comes after one of the failures in the walk, which shows
  // that neither a locked file nor an unreadable folder ends it.
  EXPECT_EQ(cleanupOldFiles(box.root(), log, io), 2);

  EXPECT_EQ(log.messages, (std::vector<std::string>{"  Removed stale: b.old", "  Removed stale: d.old"}));
  EXPECT_TRUE(exists(box.path({"a.old"})));
  EXPECT_TRUE(exists(box.path({"locked", "c.old"})));
  EXPECT_FALSE(exists(box.path({"z", "d.old"})));
}

}  // namespace
}  // namespace updater::engine_test
