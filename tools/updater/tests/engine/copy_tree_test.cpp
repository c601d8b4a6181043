/*
 * Exercises copyTree, which walks a folder in name order and copies its files with the swap-aside
 * and retry behaviour of copyFile. Service directories, service files, links and special files are
 * left out, each with a log line, while any error stops the walk. Most tests build a source tree,
 * copy it once and compare the destination and the log with exact expectations. The total is
 * logged even after a failure, so the return value and not the log tells whether a copy is
 * complete.
 */
#include "engine/copy_tree.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/copy_file.h"
#include "engine_fixture.h"
#include "platform/long_path.h"

#ifndef _WIN32
#include <filesystem>
#endif

namespace updater::engine_test {
namespace {

using testing::readText;
using testing::writeText;

using Lines = std::vector<std::string>;

class CopyTree : public EngineTest {
 protected:
  std::string source = box.path({"install"});
  // Two levels below the sandbox, so a test can also check that the parent was not created.
  std::string destination = box.path({"backup", "20261004T072758Z"});

  // Built from the current members, so a test that changes source must do so before asking for the
  // header.
  std::string header() const { return "Copying tree: " + source + " \u2192 " + destination; }
};

TEST(CopyTreeNames, ServiceDirectoriesAndFiles) {
  // Directory names must match as a whole in any letter case: "AUTH" counts, "authx" and ".github"
  // do not. File names are judged by their ending, so ".log" alone counts, but "catalog" and
  // "app.log.1" do not.
  const struct {
    const char* name;
    bool directory;
    bool file;
  } cases[] = {
      {".pytest_cache", true, false}, {".git", true, false},       {"__pycache__", true, false},
      {".vscode", true, false},       {".idea", true, false},      {"node_modules", true, false},
      {"_app_data", true, false},     {"auth", true, false},       {"AUTH", true, false},
      {"Node_Modules", true, false},  {".GIT", true, false},       {"authx", false, false},
      {"git", false, false},          {".github", false, false},   {"app_data", false, false},
      {"app.log", false, true},       {"README.LOG", false, true}, {"m.pyc", false, true},
      {"m.PyO", false, true},         {".log", false, true},       {"app.log.1", false, false},
      {"app.log.txt", false, false},  {"log", false, false},       {"catalog", false, false},
      {"m.py", false, false},         {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isServiceDirectoryName(c.name), c.directory);
    EXPECT_EQ(isServiceFileName(c.name), c.file);
  }
}

TEST_F(CopyTree, LeavesOutServiceEntriesAtEveryDepth) {
  makeTree(source, {
                       {"KALDO.exe", "app"},
                       {"logs/app.log", "log"},
                       {".git/config", "git"},
                       {"src/__pycache__/m.pyc", "pyc"},
                       {"data/Auth/token.json", "secret"},
                   });

  auto copied = copyTree(source, destination, log, io);

  ASSERT_TRUE(copied) << copied.error().message();
  // A folder is created even when everything in it was left out, so logs/ and src/ appear empty.
  EXPECT_EQ(readTree(destination), sorted({{"KALDO.exe", "app"}, {"data/", ""}, {"logs/", ""}, {"src/", ""}}));
  // Skipped entries are logged in walk order with their path relative to the source. They do not
  // add to the total, which stays at 1.
  EXPECT_EQ(log.messages, (Lines{
                              header(),
                              "  Skipping service directory: .git",
                              "  Skipping service directory: " + native("data/Auth"),
                              "  Skipping service file: " + native("logs/app.log"),
                              "  Skipping service directory: " + native("src/__pycache__"),
                              "  Total files copied: 1",
                          }));
}

TEST_F(CopyTree, OnlyFileExtensionsAndDirectoryNamesDecide) {
  // The two rules must not mix: a file called "auth" and a directory called "old.log" are both
  // copied.
  const struct {
    const char* name;
    Tree tree;
    Tree copied;
  } cases[] = {
      {"upper-case log file", {{"README.LOG", "x"}}, {}},
      {"file without extension", {{"catalog", "x"}}, {{"catalog", "x"}}},
      {"directory named logs", {{"logs/readme.txt", "x"}}, {{"logs/", ""}, {"logs/readme.txt", "x"}}},
      {"file named like a service directory", {{"auth", "x"}}, {{"auth", "x"}}},
      {"directory named like a service file", {{"old.log/a.txt", "x"}}, {{"old.log/", ""}, {"old.log/a.txt", "x"}}},
      {"rotated log", {{"app.log.1", "x"}}, {{"app.log.1", "x"}}},
      {"service directory in any case", {{"NODE_MODULES/m.js", "x"}, {"a.txt", "y"}}, {{"a.txt", "y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::removeTree(source);
    (void)platform::removeTree(destination);
    // Source and destination are cleared first. A leftover file would be copied again or turn up
    // as an ".old" entry.
    makeTree(source, c.tree);
    auto copied = copyTree(source, destination, log, io);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(readTree(destination), sorted(c.copied));
  }
}

TEST_F(CopyTree, StartDirectoryNamedLikeAServiceDirectoryIsSkippedWhole) {
  source = box.path({"data", "auth"});
  makeTree(source, {{"token.json", "secret"}});
  auto copied = copyTree(source, destination, log, io);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_FALSE(exists(destination));
  // The start itself is shown as "." because paths are relative to it. The call succeeds although
  // nothing was copied, so a caller sees the skip only in the log.
  EXPECT_EQ(log.messages, (Lines{header(), "  Skipping service directory: .", "  Total files copied: 0"}));
}

// The walk follows no link, not even at its start: a link or a file where
// the folder to copy should be would otherwise become one (empty) file of
// the copy, reported whole.
TEST_F(CopyTree, AStartThatIsNoFolderIsRefused) {
  makeTree(box.path({"real"}), {{"KALDO.exe", "app"}});
  testing::makeFolderLink(box.path({"real"}), box.path({"link"}));
  testing::writeText(box.path({"a file"}), "not a folder");
  const struct {
    const char* name;
    std::string start;
    std::string what;
  } cases[] = {
      {"a link to a folder", box.path({"link"}), "a link, not a folder"},
      {"a file", box.path({"a file"}), "not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copied = copyTree(c.start, destination, log, io);
    ASSERT_FALSE(copied);
    // The message names the path in its longPath form, not as the caller wrote it.
    EXPECT_EQ(copied.error().message(), "copy tree: " + longPath(c.start) + " is " + c.what);
    EXPECT_FALSE(exists(destination));
    // Counting must refuse the same start with the same words, or a count could be obtained for a
    // tree that cannot be copied.
    auto counted = countCopiedFiles(c.start, io);
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().message(), copied.error().message());
  }
}

TEST_F(CopyTree, EmptySourceGivesTheDestinationDirectory) {
  box.mkdir({"install"});
  auto copied = copyTree(source, destination, log, io);
  ASSERT_TRUE(copied) << copied.error().message();
  // An empty folder still gives an empty destination, unlike a skipped start, which gives none.
  EXPECT_TRUE(exists(destination));
  EXPECT_EQ(readTree(destination), Tree{});
  EXPECT_EQ(log.messages, (Lines{header(), "  Total files copied: 0"}));
}

TEST_F(CopyTree, MissingSourceFailsWithNothingCreated) {
  auto copied = copyTree(source, destination, log, io);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(errorIs(copied.error(), ErrorKind::NotFound)) << copied.error().message();
  // Not even the parent may appear: the source is examined before anything is created.
  EXPECT_FALSE(exists(box.path({"backup"})));
  EXPECT_EQ(log.messages, (Lines{header(), "  Total files copied: 0"}));
}

TEST_F(CopyTree, UnreadableDirectoryStopsTheCopyEvenWithAServiceName) {
  // A backup must not pass over a directory it could not read, whatever
  // its name.
  makeTree(source, {{"a.txt", "a"}, {"node_modules/m.js", "m"}, {"z.txt", "z"}});
  // The directory is listed before its name is judged, so the error wins over the skip that its
  // name would otherwise earn.
  fs.fail(FsOp::ListNames, "node_modules", -1, Error("open node_modules: access denied", ErrorKind::AccessDenied));

  auto copied = copyTree(source, destination, log, io);

  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "open node_modules: access denied");
  // The walk goes by name: a.txt is copied before the error, and z.txt is not reached.
  EXPECT_EQ(readTree(destination), (Tree{{"a.txt", "a"}}));
  EXPECT_EQ(log.messages, (Lines{header(), "  Total files copied: 1"}));
}

TEST_F(CopyTree, FirstFailingFileStopsTheCopyAndIsCounted) {
  makeTree(source, {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});
  // The failure is permanent, so all five attempts of copyFile are used up before the tree copy
  // gives up.
  fs.fail(FsOp::Create, "b.txt", -1, Error("open b.txt: disk full"));

  auto copied = copyTree(source, destination, log, io);

  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(),
            "failed to create " + paths::join({destination, "b.txt"}) + " after 5 attempts: open b.txt: disk full");
  EXPECT_EQ(readTree(destination), (Tree{{"a.txt", "a"}}));
  // A file is counted even if its copy fails: a.txt and b.txt make 2, although only a.txt arrived.
  EXPECT_EQ(log.messages.back(), "  Total files copied: 2");
}

TEST_F(CopyTree, ProgressEveryFiftyFiles) {
  Tree tree;
  // Spreads the files over three folders of 40, so the progress count has to run on across
  // folders: the 50th file is the tenth in dir1.
  for (int i = 0; i < 120; ++i) tree.emplace_back(fmt::format("dir{}/f{:03}.bin", i % 3, i), std::to_string(i));
  makeTree(source, tree);

  auto copied = copyTree(source, destination, log, io);

  ASSERT_TRUE(copied) << copied.error().message();
  Tree want = tree;
  // readTree lists folders as entries of their own, with a trailing slash and no content.
  for (int d = 0; d < 3; ++d) want.emplace_back(fmt::format("dir{}/", d), "");
  EXPECT_EQ(readTree(destination), sorted(want));
  // Progress appears at multiples of 50 only, so the last 20 files show up just in the total.
  EXPECT_EQ(log.messages,
            (Lines{header(), "  Copied 50 files...", "  Copied 100 files...", "  Total files copied: 120"}));
}

TEST_F(CopyTree, ExistingDestinationFileIsMovedAsideAndReplaced) {
  makeTree(source, {{"KALDO.exe", "from backup"}, {"keep/new.txt", "new"}});
  makeTree(destination, {{"KALDO.exe", "in place"}, {"keep/other.txt", "other"}});

  auto copied = copyTree(source, destination, log, io);

  ASSERT_TRUE(copied) << copied.error().message();
  // The copy merges into what is there: other.txt has no counterpart in the source and stays.
  EXPECT_EQ(readTree(destination), sorted({
                                       {"KALDO.exe", "from backup"},
                                       {"KALDO.exe.old", "in place"},
                                       {"keep/", ""},
                                       {"keep/new.txt", "new"},
                                       {"keep/other.txt", "other"},
                                   }));
  EXPECT_EQ(log.messages,
            (Lines{header(), "  Swapped out: KALDO.exe \u2192 KALDO.exe.old", "  Total files copied: 2"}));
}

TEST_F(CopyTree, LongPathWithCyrillicNames) {
  // Each folder name is 40 Cyrillic letters, 80 bytes: five of them put
  // the file far beyond 260 bytes although every name is short.
  std::string folder;
  // The letter takes two bytes in UTF-8, so 40 of them make 80.
  for (int i = 0; i < 40; ++i) folder += "ж";
  std::string relative;
  for (int i = 0; i < 5; ++i) relative = paths::join({relative, fmt::format("{}{}", folder, i)});
  relative = paths::join({relative, "файл.txt"});
  const std::string deepSource = paths::join({source, relative});
  // Five folders of 80 bytes, each with a digit and a separator, already come to 410 bytes without
  // the sandbox path and the file name.
  ASSERT_GT(longPath(deepSource).size(), 400u);
#ifdef _WIN32
  // With this prefix Windows accepts paths beyond its usual limit of 260 characters.
  EXPECT_EQ(longPath(deepSource).rfind("\\\\?\\", 0), 0u);
#endif
  box.mkdir({"staging"});
  writeText(box.path({"staging", "file.txt"}), "deep content");
  // Besides supplying the file, this relies on copyFile to create the five nested folders.
  ASSERT_TRUE(copyFile(box.path({"staging", "file.txt"}), deepSource, log, io));

  auto copied = copyTree(source, destination, log, io);

  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(readText(longPath(paths::join({destination, relative}))), "deep content");
  EXPECT_EQ(log.messages.back(), "  Total files copied: 1");
  // The sandbox's own clean-up need not reach that deep.
  EXPECT_TRUE(platform::systemFileSystem().removeTree(longPath(box.path({"install"}))));
  EXPECT_TRUE(platform::systemFileSystem().removeTree(longPath(box.path({"backup"}))));
}

// An install holds links the user made (to a private file, a device, a
// folder outside) and special files: the copy never reads through them,
// never opens a FIFO, and says what it left out. A private file stays
// private.
TEST_F(CopyTree, LinksAndSpecialFilesAreLeftOutAndNeverReadThrough) {
  const std::string outside = box.path({"elsewhere"});
  makeTree(outside, {{"secret.txt", "the user's secret"}, {"photos/cat.jpg", "cat"}});
  makeTree(source, {{"KALDO.exe", "app"}, {"private.txt", "mine"}, {"Data/a.txt", "a"}});
  // Not every platform can make such a link or a FIFO, so the results are kept and the expected
  // log is built from them.
  const bool leak = testing::makeFileLink(paths::join({outside, "secret.txt"}), paths::join({source, "leak.txt"}));
  testing::makeFolderLink(paths::join({outside, "photos"}), paths::join({source, "Data", "photos"}));
#ifndef _WIN32
  // Wine cannot examine a link to a device at all.
  testing::makeFileLink("/dev/zero", paths::join({source, "zero"}));
#endif
  const bool fifo = testing::makeFifo(paths::join({source, "pipe"}));
#ifndef _WIN32
  namespace fsys = std::filesystem;
  // Owner-only access is stricter than what a new file usually gets, so the check at the end can
  // tell whether the bits were copied.
  fsys::permissions(paths::join({source, "private.txt"}), fsys::perms::owner_read | fsys::perms::owner_write);
#endif

  auto copied = copyTree(source, destination, log, io);

  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(readTree(destination), sorted({{"KALDO.exe", "app"}, {"private.txt", "mine"}, {"Data/", ""},
                                           {"Data/a.txt", "a"}}));
  // The lines must be added in walk order: Data/photos, leak.txt, pipe, zero.
  Lines expected = {header(), "  Skipping link: " + native("Data/photos")};
  if (leak) expected.push_back("  Skipping link: leak.txt");
  if (fifo) expected.push_back("  Skipping special file: pipe");
#ifndef _WIN32
  expected.push_back("  Skipping link: zero");
#endif
  // KALDO.exe, private.txt and Data/a.txt; what was skipped is not counted.
  expected.push_back("  Total files copied: 3");
  EXPECT_EQ(log.messages, expected);
  // The places the links lead to must be unchanged: nothing was moved, removed or written there.
  EXPECT_EQ(readTree(outside), sorted({{"secret.txt", "the user's secret"}, {"photos/", ""},
                                       {"photos/cat.jpg", "cat"}}));
#ifndef _WIN32
  EXPECT_EQ(fsys::status(paths::join({destination, "private.txt"})).permissions(),
            fsys::perms::owner_read | fsys::perms::owner_write);
#endif
}

#ifndef _WIN32
TEST_F(CopyTree, DirectoriesGetTheSourceDirectorysPermission) {
  namespace fsys = std::filesystem;
  using P = fsys::perms;
  makeTree(source, {{"private/a.txt", "a"}});
  // Mode 0750, which differs from the 0755 that a new directory gets under a common umask of 022,
  // so a mode that was not copied would show.
  const P mode = P::owner_all | P::group_read | P::group_exec;
  fsys::permissions(paths::join({source, "private"}), mode);
  auto copied = copyTree(source, destination, log, io);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(fsys::status(paths::join({destination, "private"})).permissions(), mode);
}
#endif

}  // namespace
}  // namespace updater::engine_test
