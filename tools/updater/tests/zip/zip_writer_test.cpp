/*
 * Packs a sample release folder with listZipInputs and writeZip, then proves the archive by
 * reading it back with ZipReader and by extracting it with unzip. The ZipWriter fixture holds the
 * folder's contents and the shape each entry must take, and most tests go through its helpers.
 * Others hand writeZip a list of inputs they altered or wrote themselves, to show that it refuses
 * files that no longer match their listing and names that cannot be stored. The remaining ones
 * cover repeatable output, the listing itself and Unix modes.
 */
#include "zip/zip_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "platform/long_path.h"
#include "support/mode_fixture.h"
#include "support/zip_builder.h"
#include "zip/unzip.h"
#include "zip/zip_reader.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/wide.h"
#else
#include <sys/stat.h>
#endif

namespace updater::engine_test {
namespace {

using testing::sampleContent;

constexpr std::size_t kMiB = 1 << 20;

// Bytes that deflate cannot make smaller.
std::string noise(std::size_t size, unsigned seed) {
  // The same seed gives the same sequence, so a shorter result is the exact beginning of a longer
  // one. The tests below use this to change a file's length without changing the bytes it shares
  // with the original.
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// How each entry of the release below must come out: its method (0 stored,
// 8 deflate) and Unix mode.
struct EntryShape {
  std::string name;
  std::uint16_t method;
  std::uint32_t mode;
};

// The members are set up anew for each test, and SetUp writes the release to disk, so a test may
// change files in the source folder without affecting the next.
class ZipWriter : public EngineTest {
 protected:
  const std::string source = box.mkdir({"release"});
  const std::string archive = box.path({"release.zip"});

  // Empty folders, Cyrillic names, an empty file, small and big files that
  // deflate does and does not make smaller (the big ones go in several
  // pieces, each of several deflate blocks).
  const Tree release = {
      {"KALDO.exe", sampleContent(3 * kMiB + 12345, 1)},
      {"bin/", ""},
      {"bin/noise.dat", noise(2 * kMiB + 7, 2)},
      {"bin/small-noise.bin", noise(4000, 3)},
      {"docs/", ""},
      {"docs/\u043e\u0442\u0447\u0451\u0442 \u2116 1.txt",
       repeated("\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440\n", 20)},
      {"empty.txt", ""},
      {"empty-folder/", ""},
      {"one-piece.txt", sampleContent(kMiB, 4)},
      {"plugins/", ""},
      {"plugins/a/", ""},
      {"plugins/a/b/", ""},
      {"plugins/a/b/empty/", ""},
      {"plugins/a-b.dll", sampleContent(50000, 5)},
      {"\u0440\u0435\u0441\u0443\u0440\u0441\u044b/", ""},
      {"\u0440\u0435\u0441\u0443\u0440\u0441\u044b/\u0437\u0432\u0443\u043a.wav", noise(kMiB + 1, 6)},
  };
  // In byte order of the names: "a-b.dll" before "a/", a folder before
  // what it holds, Cyrillic after Latin.
  const std::vector<EntryShape> shapes = {
      {"KALDO.exe", 8, 0100644},
      {"bin/", 0, 040755},
      {"bin/noise.dat", 0, 0100644},
      {"bin/small-noise.bin", 0, 0100644},
      {"docs/", 0, 040755},
      {"docs/\u043e\u0442\u0447\u0451\u0442 \u2116 1.txt", 8, 0100644},
      {"empty-folder/", 0, 040755},
      {"empty.txt", 0, 0100644},
      {"one-piece.txt", 8, 0100644},
      {"plugins/", 0, 040755},
      {"plugins/a-b.dll", 8, 0100644},
      {"plugins/a/", 0, 040755},
      {"plugins/a/b/", 0, 040755},
      {"plugins/a/b/empty/", 0, 040755},
      {"\u0440\u0435\u0441\u0443\u0440\u0441\u044b/", 0, 040755},
      {"\u0440\u0435\u0441\u0443\u0440\u0441\u044b/\u0437\u0432\u0443\u043a.wav", 0, 0100644},
  };

  void SetUp() override { makeTree(source, release); }

  // Lists and writes in one go. The sizes found by the listing travel in the inputs, and writeZip
  // later holds the files to them.
  Status pack(const std::string& folder, const std::string& to, const ZipWriteOptions& options = {}) {
    auto inputs = listZipInputs(folder);
    if (!inputs) return fail(inputs.error());
    return writeZip(to, *inputs, options);
  }
  // Returns the archive's bytes. Each call writes to the same path, so earlier results live on
  // only in the returned strings.
  std::string packed(const std::string& folder, const ZipWriteOptions& options = {}) {
    const std::string to = box.path({"packed.zip"});
    auto made = pack(folder, to, options);
    EXPECT_TRUE(made) << made.error().message();
    return testing::readText(to);
  }
  // Extracts the archive with the updater's unzip and compares the result
  // with the release folder.
  void expectExtractsToTheRelease(const std::string& zip) {
    const std::string staging = box.mkdir({"staging"});
    auto extracted = unzip(zip, staging, log);
    ASSERT_TRUE(extracted) << extracted.error().message();
    modes_test::expectSameTree(readTree(staging), release);
    // The folder is removed so that a test can call this again, as the one that loops over levels
    // does, without finding files from the previous archive.
    ASSERT_TRUE(platform::removeTree(staging));
  }
  // Checks the entries' order, methods, modes and flags against the shapes, then looks at the raw
  // end of the file, where Zip64 shows.
  void expectShapes(const std::string& zip, bool zip64) {
    auto reader = ZipReader::open(zip);
    ASSERT_TRUE(reader) << reader.error().message();
    const auto& entries = reader->entries();
    ASSERT_EQ(entries.size(), shapes.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(shapes[i].name);
      EXPECT_EQ(entries[i].name, shapes[i].name);
      EXPECT_EQ(entries[i].method, shapes[i].method);
      // The reader's mode is an optional, so an entry without any mode fails this comparison as
      // well.
      EXPECT_EQ(entries[i].unixMode, shapes[i].mode);
      EXPECT_EQ(entries[i].isDirectory, shapes[i].name.ends_with('/'));
      EXPECT_NE(entries[i].flags & 0x0800, 0) << "UTF-8 names";
      EXPECT_EQ(entries[i].flags & 0x0008, 0) << "sizes in the local header, no data descriptor";
      // Stored means deflate did not make it smaller.
      if (entries[i].method == 0) {
        // Holds for the empty file too, with 0 on both sides: deflate would need at least a byte
        // or two for it, so it is stored.
        EXPECT_EQ(entries[i].compressedSize, entries[i].size);
      } else {
        EXPECT_LT(entries[i].compressedSize, entries[i].size);
      }
    }
    // The end record sends a reader to the Zip64 one exactly when forced.
    const std::string bytes = testing::readText(zip);
    ASSERT_GE(bytes.size(), 22u);
    // Taking the last 22 bytes presumes an archive without a comment; the signature check that
    // follows confirms it.
    const std::string_view end = std::string_view(bytes).substr(bytes.size() - 22);
    EXPECT_EQ(end.substr(0, 4), std::string_view("PK\5\6", 4));
    // These two bytes are an entry count. For the 16 entries here it would be "\x10\x00"; the
    // value 0xffff tells a reader to take the number from the Zip64 end record instead.
    EXPECT_EQ(end.substr(8, 2) == "\xff\xff", zip64);
    EXPECT_EQ(bytes.find(std::string_view("PK\6\6", 4)) != std::string::npos, zip64);
  }
};

TEST_F(ZipWriter, ReleaseComesBackWholeThroughTheUpdatersReader) {
  ASSERT_TRUE(pack(source, archive));
  expectShapes(archive, false);
  expectExtractsToTheRelease(archive);
}

TEST_F(ZipWriter, ForcedZip64RecordsAreReadAsWell) {
  // With 16 entries and only a few megabytes the release never needs Zip64 by itself, so the
  // option is the way to get these records into a small archive.
  ASSERT_TRUE(pack(source, archive, {.forceZip64 = true}));
  expectShapes(archive, true);
  expectExtractsToTheRelease(archive);
}

TEST_F(ZipWriter, EveryLevelAndThreadCountMakesAnArchiveOfTheRelease) {
  // Both passes write to the same archive path, so the second also replaces the file left by the
  // first.
  for (const ZipWriteOptions options :
       {ZipWriteOptions{.level = 1, .threads = 1}, ZipWriteOptions{.level = 9, .threads = 3}}) {
    SCOPED_TRACE(options.level);
    ASSERT_TRUE(pack(source, archive, options));
    expectExtractsToTheRelease(archive);
  }
}

// The same folder makes the same bytes: whatever the number of threads,
// whenever its files were written.
TEST_F(ZipWriter, SameFolderSameBytes) {
  const std::string first = packed(source);
  ASSERT_FALSE(first.empty());
  // The strings are compared inside EXPECT_TRUE, so a mismatch does not print megabytes of archive
  // the way EXPECT_EQ would.
  EXPECT_TRUE(first == packed(source)) << "a second run";
  EXPECT_TRUE(first == packed(source, {.threads = 1})) << "one thread";
  EXPECT_TRUE(first == packed(source, {.threads = 7})) << "seven threads";

  const std::string copy = box.mkdir({"copy"});
  makeTree(copy, release);
  // About ten years back, far from the times the source files have just been given. Any trace of a
  // file's time in the archive would make the bytes differ.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 10);
  for (const auto& [name, content] : release) {
    if (name.ends_with('/')) continue;
    std::error_code ec;
    // The names are UTF-8. On Windows a path made from a plain narrow string would be read in the
    // system's code page, and the Cyrillic names would not be found.
    std::filesystem::last_write_time(std::filesystem::u8path(paths::join({copy, native(name)})), old, ec);
    ASSERT_FALSE(ec) << name << ": " << ec.message();
  }
  EXPECT_TRUE(first == packed(copy)) << "a copy with other times";
}

// The files stay as they are and the listed size is moved by one byte instead, which looks the
// same to writeZip: for the 4000-byte file, a listed 3999 means it grew and 4001 that it shrank.
// Small, big and incompressible files are each tried in both directions.
TEST_F(ZipWriter, FileThatChangesWhileItIsPackedFailsTheArchive) {
  const struct {
    const char* label;
    std::string name;
    std::uint64_t listedSize;
  } cases[] = {
      {"a small file grew", "bin/small-noise.bin", 3999},
      {"a small file shrank", "bin/small-noise.bin", 4001},
      {"a big file grew", "KALDO.exe", 3 * kMiB + 12344},
      {"a big file shrank", "KALDO.exe", 3 * kMiB + 12346},
      {"a big incompressible file grew", "bin/noise.dat", 2 * kMiB + 6},
      {"a big incompressible file shrank by less than a piece", "bin/noise.dat", 2 * kMiB + 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto inputs = listZipInputs(source);
    ASSERT_TRUE(inputs) << inputs.error().message();
    const std::string path = paths::join({source, native(c.name)});
    for (ZipInput& input : *inputs) {
      if (input.name == c.name) input.size = c.listedSize;
    }
    auto written = writeZip(archive, *inputs);
    ASSERT_FALSE(written);
    // The message must give the size from the listing, not the one the file has now.
    EXPECT_EQ(
        written.error().message(),
        fmt::format("zip: {} changed while it was being packed (its size was {} bytes)", longPath(path), c.listedSize));
  }
}

// Runs `action` right before the nth opening of a path that matches.
void beforeNthOpen(testing::FaultyFileSystem& fs, const std::string& pattern, int n, std::function<void()> action) {
  if (n <= 1) return fs.before(FsOp::OpenRead, pattern, std::move(action));
  // Each opening sets the hook for the next one. With n = 4, openings 1 to 3 register hooks for 3,
  // 2 and 1, and the last of these is the action itself, which runs before opening 4. The file
  // system is captured by reference and has to outlive its hooks; pattern and action are copied.
  fs.before(FsOp::OpenRead, pattern, [&fs, pattern, n, action] { beforeNthOpen(fs, pattern, n - 1, action); });
}

// A big file that deflate did not make smaller is read again to be stored:
// it must still be what was compressed.
TEST_F(ZipWriter, FileThatChangesBeforeItIsStoredFailsTheArchive) {
  const std::string path = paths::join({source, "bin", "noise.dat"});
  const struct {
    const char* label;
    std::string content;
  } cases[] = {
      {"other bytes", noise(2 * kMiB + 7, 99)},
      {"shorter", noise(2 * kMiB, 2)},
      {"longer", noise(2 * kMiB + 8, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Puts back the original noise, which the previous case overwrote. Index 2 is "bin/noise.dat",
    // so the order of the release list matters here.
    testing::writeText(path, release[2].second);
    const std::vector<ZipInput> inputs = {{"noise.dat", longPath(path), 2 * kMiB + 7, false}};
    // Three pieces are read to be compressed, then the whole file once more.
    testing::FaultyFileSystem faulty;
    // At 2097159 bytes the file is just over two pieces of 1 MiB, so compressing it opens it three
    // times. Changing it before the fourth opening leaves the compressed data matching the listing
    // and only the copy to be stored different.
    beforeNthOpen(faulty, "noise.dat", 4, [&] { testing::writeText(path, c.content); });
    auto written = writeZip(archive, inputs, {}, faulty);
    ASSERT_FALSE(written);
    // Even the case with other bytes of the same length gets this message, so comparing sizes
    // alone would not be enough to catch it.
    EXPECT_EQ(
        written.error().message(),
        fmt::format("zip: {} changed while it was being packed (its size was {} bytes)", longPath(path), 2 * kMiB + 7));
    // Guards the number used above: if the writer opened the file more or less often, the change
    // would fall at another moment than the one meant.
    EXPECT_EQ(faulty.calls(FsOp::OpenRead, "noise.dat"), 4);
  }
  // Unchanged, it is stored.
  testing::writeText(path, release[2].second);
  ASSERT_TRUE(writeZip(archive, {{"noise.dat", path, 2 * kMiB + 7, false}}, {.threads = 1}));
  auto reader = ZipReader::open(archive);
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_EQ(reader->entries().size(), 1u);
  EXPECT_EQ(reader->entries()[0].method, 0);
}

TEST_F(ZipWriter, InputsThatCannotMakeAnArchiveAreRefused) {
  const std::string file = paths::join({source, "empty.txt"});
  // The two "a.txt" entries have a folder between them, so a check of neighbours in the given
  // order would miss them. A folder named "/" counts as nameless, since nothing is left without
  // its slash. The name of 70000 bytes exceeds the 65535 that a 16-bit length can hold, and the
  // message quotes just its first 64.
  const struct {
    const char* label;
    std::vector<ZipInput> inputs;
    std::string error;
  } cases[] = {
      {"two entries of one name",
       {{"a.txt", file, 0, false}, {"b/", "", 0, false}, {"a.txt", file, 0, false}},
       "zip: two entries named \"a.txt\""},
      {"a nameless entry", {{"", file, 0, false}}, "zip: an entry without a name"},
      {"a nameless folder", {{"/", "", 0, false}}, "zip: an entry without a name"},
      {"a name too long",
       {{std::string(70000, 'x'), file, 0, false}},
       "zip: the name " + std::string(64, 'x') + "... is too long"},
      {"a file that is not there", {{"gone.txt", paths::join({source, "gone.txt"}), 5, false}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto written = writeZip(archive, c.inputs);
    ASSERT_FALSE(written);
    // An empty text marks the case whose message comes from the system, so there the kind of error
    // is compared.
    if (c.error.empty()) {
      EXPECT_TRUE(errorIs(written.error(), ErrorKind::NotFound)) << written.error().message();
    } else {
      EXPECT_EQ(written.error().message(), c.error);
    }
  }
}

TEST_F(ZipWriter, AnArchiveWithNothingInItIsAValidOne) {
  ASSERT_TRUE(writeZip(archive, {}));
  auto reader = ZipReader::open(archive);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_TRUE(reader->entries().empty());
  // An empty archive is the end record alone, 22 bytes without a comment.
  EXPECT_EQ(testing::readText(archive).size(), 22u);
}

TEST_F(ZipWriter, AnArchiveWrittenOverALongerFileEndsWhereItsDataEnds) {
  // 8 MiB is more than all the release's files together, so the new archive is sure to be shorter.
  // Leftover bytes would stand after its end record and show in the size checked below.
  testing::writeText(archive, std::string(8 * kMiB, 'x'));
  ASSERT_TRUE(pack(source, archive));
  expectExtractsToTheRelease(archive);
  EXPECT_LT(testing::readText(archive).size(), 8 * kMiB);
}

TEST_F(ZipWriter, ListingStopsAtAFolderThatCannotBeRead) {
  fs.fail(FsOp::ListNames, native("plugins/a"), -1);
  auto listed = listZipInputs(source, fs);
  // The listing must fail as a whole: a list that merely left out "plugins/a" would make an
  // archive with files silently absent.
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "open " + paths::join({source, native("plugins/a")}) + ": injected failure");
}

TEST_F(ZipWriter, ListingRefusesLinks) {
  const std::string link = paths::join({source, "plugins", "link"});
  // The link points to a folder inside the release itself, and even that is refused.
  testing::makeFolderLink(paths::join({source, "docs"}), link);
  auto listed = listZipInputs(source);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "\"plugins/link\" is a symbolic link or junction, which a release cannot hold");
}

#ifndef _WIN32
TEST_F(ZipWriter, ProgramsKeepTheirExecutableBitOthersAreReadWrite) {
  // A mode is reduced to one of two: 0700 and 0751 have the owner's execute bit and become
  // 0100755, while 0600 has none and becomes 0100644. The narrower rights for group and others are
  // not carried over.
  ASSERT_EQ(::chmod(paths::join({source, "KALDO.exe"}).c_str(), 0700), 0);
  ASSERT_EQ(::chmod(paths::join({source, "empty.txt"}).c_str(), 0600), 0);
  ASSERT_EQ(::chmod(paths::join({source, "plugins", "a-b.dll"}).c_str(), 0751), 0);
  ASSERT_TRUE(pack(source, archive));
  auto reader = ZipReader::open(archive);
  ASSERT_TRUE(reader) << reader.error().message();
  for (const ZipEntry& e : reader->entries()) {
    SCOPED_TRACE(e.name);
    const bool program = e.name == "KALDO.exe" || e.name == "plugins/a-b.dll";
    EXPECT_EQ(e.unixMode, e.isDirectory ? 040755u : program ? 0100755u : 0100644u);
  }
}
#endif

}  // namespace
}  // namespace updater::engine_test
