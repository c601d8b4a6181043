/*
 * Exercises the platform layer's append-only files, directory helpers and system error reporting
 * against the real file system. The file and directory tests build their paths inside a Sandbox
 * local to the test, write through the platform calls, then check the result by reading it back or
 * by querying the path. The failure cases check the error's kind and message prefix, so callers
 * can depend on both.
 */
#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "support/sandbox.h"

namespace updater {
namespace {

using testing::readText;
using testing::Sandbox;

TEST(PlatformAppendFile, AppendsAndNeverTruncates) {
  Sandbox box;
  const std::string path = box.path({"log.txt"});
  testing::writeText(path, "old\n");
  {
    // The inner scope destroys this handle before the reopen below, without an explicit close().
    auto f = platform::AppendFile::open(path);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->write("one\n"));
    ASSERT_TRUE(f->sync());
  }
  auto again = platform::AppendFile::open(path);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->write("two\n"));
  again->close();
  EXPECT_FALSE(again->isOpen());
  EXPECT_EQ(readText(path), "old\none\ntwo\n");
}

TEST(PlatformAppendFile, TwoWritersShareTheFileAndBothLinesLand) {
  // The first process of a relocation and its copy append to the same logs.
  Sandbox box;
  const std::string path = box.path({"shared.log"});
  auto a = platform::AppendFile::open(path);
  auto b = platform::AppendFile::open(path);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(a->write("from a\n"));
  ASSERT_TRUE(b->write("from b\n"));
  // This third write tells true appending from a private file offset. After "from a\n", a position
  // kept by a would be 7, and writing there would overwrite b's line.
  ASSERT_TRUE(a->write("a again\n"));
  // Readers are not shut out while the writers hold the file.
  EXPECT_EQ(readText(path), "from a\nfrom b\na again\n");
}

TEST(PlatformAppendFile, OpenInMissingFolderFailsWithNotFoundAndPath) {
  Sandbox box;
  const std::string path = box.path({"missing", "log.txt"});
  auto f = platform::AppendFile::open(path);
  ASSERT_FALSE(f);
  EXPECT_TRUE(errorIs(f.error(), ErrorKind::NotFound)) << f.error().message();
  // Searching backwards from position 0 can match only at index 0, so this is a starts-with check.
  EXPECT_EQ(f.error().message().rfind("open " + path + ": ", 0), 0u) << f.error().message();
  EXPECT_TRUE(f.error().osCode().has_value());
}

TEST(PlatformDirectories, CreateDirectoriesMakesParentsAndAcceptsExisting) {
  Sandbox box;
  const std::string deep = box.path({"a", "b", "c"});
  ASSERT_TRUE(platform::createDirectories(deep));
  ASSERT_TRUE(platform::createDirectories(deep));
  EXPECT_TRUE(platform::pathExists(deep));

  // A file in the way is an error, not a success.
  testing::writeText(box.path({"file"}), "x");
  EXPECT_FALSE(platform::createDirectories(box.path({"file", "sub"})));
}

TEST(PlatformDirectories, UniqueDirectoriesAreNewAndListedInNameOrder) {
  Sandbox box;
  auto first = platform::createUniqueDirectory(box.root(), "kaldo_update_");
  auto second = platform::createUniqueDirectory(box.root(), "kaldo_update_");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(paths::base(*first).rfind("kaldo_update_", 0), 0u);
  testing::writeText(box.path({"b.txt"}), "");
  testing::writeText(box.path({"a.txt"}), "");
  auto names = platform::listDirectory(box.root());
  ASSERT_TRUE(names);
  // Two directories plus two files. b.txt is created before a.txt, so creation order would fail
  // the checks below, and both names sort ahead of the "kaldo_update_" prefix.
  ASSERT_EQ(names->size(), 4u);
  EXPECT_EQ((*names)[0], "a.txt");
  EXPECT_EQ((*names)[1], "b.txt");

  ASSERT_TRUE(platform::removeTree(*first));
  EXPECT_FALSE(platform::pathExists(*first));
  EXPECT_TRUE(platform::removeTree(*first)) << "removing a missing tree is not an error";
}

TEST(PlatformOsError, CarriesOperationPathSystemTextAndKind) {
  // The relative name resolves against the working directory, which must not contain such a file.
  auto e = platform::readFile("definitely-missing-file.txt");
  ASSERT_FALSE(e);
  const std::string& m = e.error().message();
  EXPECT_EQ(m.rfind("open definitely-missing-file.txt: ", 0), 0u) << m;
  // The system's own text follows, without a trailing line break.
  EXPECT_GT(m.size(), std::string("open definitely-missing-file.txt: ").size());
  EXPECT_NE(m.back(), '\n');
  EXPECT_NE(m.back(), '\r');
  // wrap keeps the cause's kind reachable through the added context, while print does not, so code
  // that tests for NotFound further up needs wrap.
  EXPECT_TRUE(errorIs(Error::wrap("reading config", e.error()), ErrorKind::NotFound));
  EXPECT_FALSE(errorIs(Error::print("reading config", e.error()), ErrorKind::NotFound));
}

}  // namespace
}  // namespace updater
