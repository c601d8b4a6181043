/*
 * Runs applyUpdate on real folders in a sandbox, through a file system that records its calls and
 * can be told to fail some of them. The tests build a staging tree, mostly with an install tree
 * beside it, and then compare the result, the trees and the log lines. Together they fix the order
 * of a run: the places to be written are checked for links, the staged files are applied in name
 * order, and the applied files are flushed before success is reported. A failure ends the run with
 * its error, and files applied before it stay in place.
 */
#include "engine/apply_update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "platform/long_path.h"

namespace updater::engine_test {
namespace {

using Lines = std::vector<std::string>;

// Only names the two folders and creates neither, so a test has to make what it needs; the test of
// a missing staging folder relies on that.
class ApplyUpdate : public EngineTest {
 protected:
  std::string staging = box.path({"temp", "kaldo_update_123"});
  std::string install = box.path({"Programs", "KALDO"});

  // The line logged before the walk, which appears even when the walk then fails.
  std::string header() const { return "Walking staged files in: " + staging; }
};

TEST_F(ApplyUpdate, StagedFilesReplaceAndAddButNeverDelete) {
  // A name that ends in a slash is a folder of its own; here plugins/ is staged empty and must
  // still arrive in the install.
  const Tree staged = {{"KALDO.exe", "new app"}, {"res/icons/a.png", "icon"}, {"plugins/", ""}};
  makeTree(staging, staged);
  makeTree(install, {{"KALDO.exe", "old app"}, {"res/old.png", "old icon"}});

  auto applied = applyUpdate(staging, install, log, io);

  ASSERT_TRUE(applied) << applied.error().message();
  // The replaced program stays beside the new one as KALDO.exe.old, and res/old.png survives
  // although the release does not have it.
  EXPECT_EQ(readTree(install), sorted({
                                   {"KALDO.exe", "new app"},
                                   {"KALDO.exe.old", "old app"},
                                   {"plugins/", ""},
                                   {"res/", ""},
                                   {"res/icons/", ""},
                                   {"res/icons/a.png", "icon"},
                                   {"res/old.png", "old icon"},
                               }));
  // The staged files are copied and not moved, so staging must look the same afterwards.
  EXPECT_EQ(
      readTree(staging),
      sorted(
          {{"KALDO.exe", "new app"}, {"plugins/", ""}, {"res/", ""}, {"res/icons/", ""}, {"res/icons/a.png", "icon"}}));
  // The total counts files and not folders: KALDO.exe and a.png make 2, and plugins/ adds nothing.
  // Only the file that replaced another logs a swap.
  EXPECT_EQ(log.messages,
            (Lines{header(), "  Swapped out: KALDO.exe \u2192 KALDO.exe.old", "  Total applied: 2 files"}));
}

// A link where the release writes would take its files into the folder it
// leads to (or overwrite a file elsewhere): refused before the first file,
// naming the link; the install's links where the release writes nothing
// stay as they are.
TEST_F(ApplyUpdate, ALinkOrSpecialFileWhereTheReleaseWritesIsRefusedBeforeAnything) {
  const Tree outsideTree = {{"secret.txt", "the user's secret"}, {"x.dll", "the user's own x.dll"}};
  const Tree staged = {{"KALDO.exe", "new app"}, {"Data/x.dll", "new x"}, {"leak.txt", "new leak"}};
  const struct {
    const char* name;
    std::string place;   // the install's entry that is a link (or a FIFO)
    std::string target;  // what it leads to, below the case's folder "elsewhere"; empty: a FIFO
    bool deeper = false; // the link is Data/x.dll, in a real Data folder
  } cases[] = {
      {"a folder link", "Data", "."},
      {"a folder link, deeper", "Data/x.dll", ".", true},
      {"a file link", "leak.txt", "secret.txt"},
      {"a FIFO", "leak.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case: Wine removes no link to a folder.
    const std::string outside = box.path({c.name, "elsewhere"});
    const std::string stagingDir = box.path({c.name, "staging"});
    const std::string installDir = box.path({c.name, "install"});
    makeTree(outside, outsideTree);
    makeTree(stagingDir, staged);
    makeTree(installDir, {{"KALDO.exe", "old app"}, {"Links/", ""}});
    // The install's own link where the release writes nothing stays.
    testing::makeFolderLink(outside, paths::join({installDir, "Links", "mine"}));
    const std::string place = paths::join({installDir, native(c.place)});
    // Cleaning folds the "." away, so the link leads to the folder elsewhere itself, while
    // "secret.txt" gives the file in it.
    const std::string target = paths::clean(paths::join({outside, c.target}));
    if (c.deeper) {
      makeTree(installDir, {{"Data/", ""}});
      testing::makeFolderLink(target, place);
    } else if (c.place == "Data") {
      testing::makeFolderLink(target, place);
    } else if (!c.target.empty()) {
      // Under Wine no link to a file can be made.
      if (!testing::makeFileLink(target, place)) continue;
    } else if (!testing::makeFifo(place)) {
      continue;
    }
    // lstat examines the entry itself and not what it leads to, so a proper link is never taken
    // for a plain file here.
    if (auto made = platform::systemFileSystem().lstat(place); !made || made->kind == platform::EntryKind::File) {
      // A FIFO that the system cannot examine or shows as a file (Wine).
      continue;
    }
    const Tree before = readTree(installDir);
    // The log is shared by the cases, and the exact comparison below needs the lines of this run
    // alone.
    log.messages.clear();

    auto applied = applyUpdate(stagingDir, installDir, log, io);

    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().message().starts_with(place + " is ")) << applied.error().message();
    // KALDO.exe has no link in its way, yet it must still be the old one: the refusal covers the
    // whole release and not just the entry behind the link.
    EXPECT_EQ(readTree(installDir), before);
    EXPECT_EQ(readTree(outside), sorted(outsideTree));
    EXPECT_EQ(log.messages, (Lines{"Walking staged files in: " + stagingDir, "  Total applied: 0 files"}));
  }
}

TEST_F(ApplyUpdate, NothingIsLeftOutNotEvenTheUpdaterOrServiceNames) {
  // Names such as auth and *.log are left out when a backup is copied; applying a release must not
  // use those rules.
  makeTree(staging, {{"Updater.exe", "new updater"}, {"auth/readme.txt", "r"}, {"notes.log", "n"}, {"m.pyc", "c"}});
  makeTree(install, {{"Updater.exe", "running updater"}});

  auto applied = applyUpdate(staging, install, log, io);

  ASSERT_TRUE(applied) << applied.error().message();
  // The updater is replaced like other files: the present one is moved aside to Updater.exe.old
  // and the new one takes its name.
  EXPECT_EQ(readTree(install), sorted({
                                   {"Updater.exe", "new updater"},
                                   {"Updater.exe.old", "running updater"},
                                   {"auth/", ""},
                                   {"auth/readme.txt", "r"},
                                   {"m.pyc", "c"},
                                   {"notes.log", "n"},
                               }));
  EXPECT_EQ(log.messages.back(), "  Total applied: 4 files");
}

TEST_F(ApplyUpdate, EmptyStagingAppliesNothing) {
  // The staging folder exists but is empty, which is a success with 0 files; a folder that does
  // not exist is an error.
  box.mkdir({"temp", "kaldo_update_123"});
  makeTree(install, {{"KALDO.exe", "app"}});
  auto applied = applyUpdate(staging, install, log, io);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(readTree(install), (Tree{{"KALDO.exe", "app"}}));
  EXPECT_EQ(log.messages, (Lines{header(), "  Total applied: 0 files"}));
}

TEST_F(ApplyUpdate, ProgressEveryFiftyFiles) {
  Tree staged;
  // Three digits with leading zeros, part000 to part119, make the order of the names the order of
  // the numbers, so the list is already sorted.
  for (int i = 0; i < 120; ++i) staged.emplace_back(fmt::format("lib/part{:03}.dll", i), std::to_string(i));
  makeTree(staging, staged);

  auto applied = applyUpdate(staging, install, log, io);

  ASSERT_TRUE(applied) << applied.error().message();
  // Added only after the files were staged, because reading a tree back also lists the folder that
  // holds them.
  staged.emplace_back("lib/", "");
  EXPECT_EQ(readTree(install), sorted(staged));
  // 120 files pass the marks at 50 and 100; the remaining 20 show only in the total.
  EXPECT_EQ(log.messages,
            (Lines{header(), "  Applied 50 files...", "  Applied 100 files...", "  Total applied: 120 files"}));
}

TEST_F(ApplyUpdate, SeventhFileFailingStopsTheWalkWithItsError) {
  Tree staged;
  // One-digit numbers keep name order and number order the same, so f7.bin is the seventh file of
  // the walk. Going up to f10.bin would break this, as that name sorts before f2.bin.
  for (int i = 1; i <= 9; ++i) staged.emplace_back(fmt::format("f{}.bin", i), std::to_string(i));
  makeTree(staging, staged);
  // The failure has to last through all 5 attempts that the message reports; one that went away
  // sooner would let a retry succeed.
  fs.fail(FsOp::Create, "f7.bin", -1, Error("open f7.bin: sharing violation", ErrorKind::AccessDenied));

  auto applied = applyUpdate(staging, install, log, io);

  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "failed to create " + paths::join({install, "f7.bin"}) +
                                           " after 5 attempts: open f7.bin: sharing violation");
  // The message gains the path and the number of attempts on its way up, but the kind of the first
  // error must still be found.
  EXPECT_TRUE(errorIs(applied.error(), ErrorKind::AccessDenied));
  // The six files before the failure stay installed, since nothing is rolled back here, and no
  // part of f7.bin is left.
  EXPECT_EQ(readTree(install), Tree(staged.begin(), staged.begin() + 6));
  // The total is 7 with six files in place: the file that failed is counted too.
  EXPECT_EQ(log.messages.back(), "  Total applied: 7 files");
  EXPECT_EQ(fs.calls(FsOp::OpenRead, "f8.bin"), 0);
}

// After a power cut an update reported as applied must not turn out empty
// or cut short; the staged files are only read, so nothing keeps them.
TEST_F(ApplyUpdate, SuccessComesOnlyOnceTheAppliedFilesAreOnTheDisk) {
  makeTree(staging, {{"KALDO.exe", "new"}, {"res/a.png", "a"}});
  makeTree(install, {{"KALDO.exe", "old"}});

  ASSERT_TRUE(applyUpdate(staging, install, log, io));
  // An empty answer means that nothing written below the install was still waiting for a flush
  // when the run ended.
  EXPECT_EQ(fs.notDurableBefore(longPath(install), fs.history().size()), "");
  EXPECT_EQ(fs.calls(FsOp::Flush, "a.png"), 1);
  // An index equal to the length of the history means that no such call was made, so the volume of
  // the staging folder was not flushed.
  EXPECT_EQ(fs.indexOf(FsOp::FlushVolume, longPath(staging)), fs.history().size());

  const struct {
    FsOp op;
    std::string pattern;
    std::string error;
  } failures[] = {
      {FsOp::Flush, "a.png", "flush " + longPath(paths::join({install, "res", "a.png"})) + ": injected failure"},
      {FsOp::FlushVolume, longPath(install), "syncfs " + longPath(install) + ": injected failure"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.error);
    // Fails a single time, so a flush that was tried again would succeed and the run would pass:
    // one failed flush must be enough to fail the update. It also leaves nothing behind for the
    // next case.
    fs.fail(f.op, f.pattern, 1);
    auto applied = applyUpdate(staging, install, log, io);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), f.error);
  }
}

// One failure to inject, with the state it must leave. The total is kept as text because it goes
// straight into the expected log line.
struct StopCase {
  const char* name;
  FsOp op;
  const char* pattern;
  Tree applied;  // what the install directory holds afterwards
  const char* total;
};

TEST_F(ApplyUpdate, WalkAndDirectoryFailuresStopWithTheSystemsError) {
  const StopCase cases[] = {
      // The check for links where the release writes walks the staging
      // folder first: what it cannot read stops the update before a file.
      {"staged directory cannot be read", FsOp::ListNames, "b", {}, "0"},
      {"staged entry cannot be examined", FsOp::Lstat, "b", {}, "0"},
      {"install directory cannot be created", FsOp::CreateDirectories, "b", {{"a.txt", "a"}}, "1"},
      {"parent of a file cannot be created", FsOp::CreateDirectories, "KALDO", {}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sandbox, file system and log are new for each case, so neither files nor injected failures
    // carry over to the next one.
    testing::Sandbox sandbox;
    testing::FaultyFileSystem faulty;
    testing::RecordingLogger lines;
    const std::string stagingDir = sandbox.path({"staging"});
    const std::string installDir = sandbox.path({"KALDO"});
    makeTree(stagingDir, {{"a.txt", "a"}, {"b/c.txt", "c"}});
    faulty.fail(c.op, c.pattern, -1, Error("injected: denied", ErrorKind::AccessDenied));

    auto applied = applyUpdate(stagingDir, installDir, lines, EngineIo{faulty, clock});

    ASSERT_FALSE(applied);
    // These errors arrive unchanged, while a file that cannot be created gets its path and the
    // number of attempts put in front.
    EXPECT_EQ(applied.error().message(), "injected: denied");
    // The install folder may not exist when the run stopped early; that counts as an empty tree,
    // because reading a missing folder is not what is tested.
    EXPECT_EQ(exists(installDir) ? readTree(installDir) : Tree{}, sorted(c.applied));
    EXPECT_EQ(lines.messages.back(), std::string("  Total applied: ") + c.total + " files");
  }
}

TEST_F(ApplyUpdate, MissingStagingDirectoryIsTheWalksError) {
  auto applied = applyUpdate(staging, install, log, io);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(errorIs(applied.error(), ErrorKind::NotFound)) << applied.error().message();
  // A missing staging folder must be noticed before the install folder is created.
  EXPECT_FALSE(exists(install));
  EXPECT_EQ(log.messages, (Lines{header(), "  Total applied: 0 files"}));
}

}  // namespace
}  // namespace updater::engine_test
