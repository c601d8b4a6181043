/*
 * Checks ZipReader on archives held in memory and on folders of archives on disk. The in-memory
 * tests let buildZip make the bytes, open them with openBytes and drain entries with readEntry,
 * which hands back both the data and the error that stopped it. Two parameterised suites carry
 * most cases: one table of archives that must read back exactly, one of archives that must fail
 * with an exact message. The folder tests stream the archives listed in expected.txt and compare
 * names, sizes and checksums with what that file records.
 */
#include "zip/zip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "support/sandbox.h"
#include "support/zip_builder.h"
#include "zip/zip_expectations.h"

namespace updater {
namespace {

using namespace zip_test;

using testing::buildZip;
using testing::sampleContent;
using testing::ZipBuildEntry;
using testing::ZipBuildOptions;

// Both members can be filled at once: data holds what was read before error was met. An entry that
// read to its end leaves error empty.
struct ReadResult {
  std::string data;
  std::optional<Error> error;
};

// Reads an entry to its end in small, uneven pieces, keeping what came
// before an error.
ReadResult readEntry(ZipReader& reader, std::size_t index, std::size_t piece = 7777) {
  // The default piece is deliberately no round size: an entry of 716800 bytes needs at least 93
  // reads, as 92 full ones give only 715484 bytes.
  ReadResult result;
  auto entry = reader.openEntry(index);
  if (!entry) {
    result.error = entry.error();
    return result;
  }
  std::vector<char> buffer(piece);
  for (;;) {
    auto got = entry->read(buffer.data(), buffer.size());
    if (!got) {
      result.error = got.error();
      return result;
    }
    // A read of zero bytes marks the end of the entry. Errors are sorted out before this line, so
    // a broken entry cannot pass for one that simply ended.
    if (*got == 0) return result;
    result.data.append(buffer.data(), *got);
  }
}

// The source is made from a pointer and a length, not from the string itself, so each caller here
// keeps its string alive until it has finished reading.
Expected<ZipReader> openBytes(const std::string& bytes) {
  return ZipReader::open(memoryZipSource(bytes.data(), bytes.size()));
}

// --- archives that must read right -----------------------------------------

struct ReadableCase {
  const char* label;
  std::vector<ZipBuildEntry> entries;
  ZipBuildOptions options;
};

// A case shows as its label in the test output.
void PrintTo(const ReadableCase& c, std::ostream* os) { *os << c.label; }

class ZipReaderReads : public ::testing::TestWithParam<ReadableCase> {};

// Opens the built archive and compares it entry by entry with the list it was built from. The
// reader has to give the entries in the order they were passed to buildZip, as both lists are
// walked with one index.
TEST_P(ZipReaderReads, EveryEntryComesBackWithItsContent) {
  const ReadableCase& c = GetParam();
  const std::string bytes = buildZip(c.entries, c.options);
  auto reader = openBytes(bytes);
  ASSERT_TRUE(reader) << reader.error().message();
  // This has to stop the test on a mismatch: the loop below indexes the reader's entries up to the
  // length of the case's list.
  ASSERT_EQ(reader->entries().size(), c.entries.size());
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    SCOPED_TRACE(c.entries[i].name);
    EXPECT_EQ(reader->entries()[i].name, c.entries[i].name);
    EXPECT_EQ(reader->entries()[i].size, c.entries[i].data.size());
    // Reading to the end matters even though the size was compared above, since that size is only
    // what the archive declares.
    ReadResult r = readEntry(*reader, i);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.data, c.entries[i].data);
  }
}

// Gives big and small entries, stored and with the builder's default method, and an empty one of
// each kind. The callback changes every entry in place before the list is returned, so a case such
// as Zip64 covers the empty entries too. Without a callback the std::function is empty, tests
// false, and the entries stay as listed.
std::vector<ZipBuildEntry> mixedEntries(std::function<void(ZipBuildEntry&)> adjust = {}) {
  std::vector<ZipBuildEntry> entries = {
      {.name = "KALDO.exe", .data = sampleContent(700 * 1024, 1)},
      {.name = "empty.txt", .data = ""},
      {.name = "stored.bin", .data = sampleContent(300 * 1024, 2), .method = 0},
      {.name = "app/lib.dll", .data = sampleContent(5000, 3)},
      {.name = "app/empty-stored", .data = "", .method = 0},
  };
  if (adjust) {
    for (auto& e : entries) adjust(e);
  }
  return entries;
}

// The last argument turns each label into part of the test's name, so labels must be unique and
// hold only letters, digits and underscores. The comment in LongestComment is 4 + 65531 = 65535
// bytes, the most its 16-bit length field can express. Its false signature lies nearer the end of
// the file than the real one, so a search backwards meets it first.
INSTANTIATE_TEST_SUITE_P(
    Archives, ZipReaderReads,
    ::testing::Values(
        ReadableCase{"Plain", mixedEntries(), {}},
        ReadableCase{"DataDescriptorsWithSignature",
                     mixedEntries([](ZipBuildEntry& e) { e.dataDescriptor = true; }), {}},
        ReadableCase{"DataDescriptorsWithoutSignature",
                     mixedEntries([](ZipBuildEntry& e) {
                       e.dataDescriptor = true;
                       // The signature in front of a data descriptor is optional in the zip
                       // format, so the reader must also cope with one that begins directly with
                       // the CRC-32.
                       e.descriptorSignature = false;
                     }),
                     {}},
        ReadableCase{"Zip64Everywhere", mixedEntries([](ZipBuildEntry& e) { e.zip64 = true; }), {.zip64End = true}},
        ReadableCase{"Zip64StreamedWithDescriptors",
                     mixedEntries([](ZipBuildEntry& e) {
                       // Together these two change the descriptor's layout: with Zip64 its two
                       // sizes take 8 bytes each instead of 4, and a reader assuming the short
                       // form would misjudge where the entry ends.
                       e.zip64 = true;
                       e.dataDescriptor = true;
                     }),
                     {.zip64End = true}},
        ReadableCase{"BytesBeforeTheArchive", mixedEntries(), {.prefix = std::string(5000, 'M')}},
        ReadableCase{"Zip64BytesBeforeTheArchive", mixedEntries([](ZipBuildEntry& e) { e.zip64 = true; }),
                     {.prefix = "MZ stub", .zip64End = true}},
        // The longest comment there can be, holding something that looks
        // like an end record, which must not be taken for the real one.
        ReadableCase{"LongestComment",
                     mixedEntries(),
                     {.comment = std::string("PK\x05\x06", 4) + std::string(0xffff - 4, 'c')}},
        ReadableCase{"NoEntries", {}, {}}),
    [](const auto& param) { return std::string(param.param.label); });

// Pairs the name and attributes of each entry with the directory flag and Unix mode that must be
// derived from them. A trailing slash or backslash is enough on its own; otherwise the attributes
// decide, and how they are read depends on the host that made the entry.
TEST(ZipReader, DirectoryFlagFromTheNameOrTheAttributes) {
  struct Case {
    const char* name;
    // The high byte is the host and the low byte a version: 0x0314 is host 3, Unix, with version
    // 20, while a plain 20 is host 0, MS-DOS.
    std::uint16_t madeBy;
    // The upper 16 bits can hold a Unix mode and the low byte the MS-DOS bits, of which 0x10 marks
    // a directory. The value (0100644u << 16) | 0x10 therefore says "regular file" above and
    // "directory" below, and for a Unix host the upper half must win.
    std::uint32_t attributes;
    bool directory;
    std::optional<std::uint32_t> unixMode;
  };
  const Case cases[] = {
      {"slash/", 20, 0, true, std::nullopt},
      {"backslash\\", 20, 0, true, std::nullopt},
      {"dosdir", 20, 0x10, true, std::nullopt},
      {"dosfile", 20, 0x20, false, std::nullopt},
      {"dosreadonly", 20, 0x01, false, std::nullopt},
      {"unixdir", 0x0314, 040755u << 16, true, 040755},
      {"unixfile", 0x0314, 0100755u << 16, false, 0100755},
      // A Unix mode says more than the MS-DOS bits beside it.
      {"unixfile-dosdir-bit", 0x0314, (0100644u << 16) | 0x10, false, 0100644},
      // Made on Unix without a mode: the MS-DOS bits count.
      {"unix-no-mode", 0x0314, 0x10, true, std::nullopt},
      // A Unix mode from another host is not one.
      {"ntfs-high-bits", 0x0a14, (0100755u << 16), false, std::nullopt},
  };
  std::vector<ZipBuildEntry> entries;
  for (const Case& c : cases) {
    entries.push_back({.name = c.name, .data = "", .method = 0, .versionMadeBy = c.madeBy, .externalAttributes = c.attributes});
  }
  const std::string bytes = buildZip(entries);
  auto reader = openBytes(bytes);
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_EQ(reader->entries().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(reader->entries()[i].isDirectory, cases[i].directory);
    // The optionals are compared as such, so where no mode is expected the reader must report none
    // at all; a mode of 0 would fail.
    EXPECT_EQ(reader->entries()[i].unixMode, cases[i].unixMode);
  }
}

// --- archives that must fail ------------------------------------------------

struct DamagedCase {
  const char* label;
  // The archive is built when the test runs, not when the table is set up. The lambdas can so name
  // kBig without capturing it.
  std::function<std::string()> make;
  // Where the failure shows: opening the archive, or reading entry 0.
  bool atOpen;
  // Compared with the whole message, so a change of wording in the reader has to be made here as
  // well.
  const char* error;
};

// A case shows as its label in the test output.
void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.label; }

class ZipReaderRefuses : public ::testing::TestWithParam<DamagedCase> {};

// Follows a damaged archive to the stage where its fault must show. A case marked atOpen ends at
// the failed open; any other must open without complaint and then fail on entry 0, which is why
// the damaged entry comes first in those archives.
TEST_P(ZipReaderRefuses, WithAClearError) {
  const DamagedCase& c = GetParam();
  const std::string bytes = c.make();
  auto reader = openBytes(bytes);
  if (c.atOpen) {
    ASSERT_FALSE(reader) << "opened";
    EXPECT_EQ(reader.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(reader) << reader.error().message();
  // Data read before the error is kept so that its amount can be checked below. For "bomb", which
  // inflates to 4 << 20 = 4194304 bytes but declares 1000, at most 1000 bytes may have come out by
  // the time the error is reported.
  ReadResult r = readEntry(*reader, 0);
  ASSERT_TRUE(r.error) << "read " << r.data.size() << " bytes without an error";
  EXPECT_EQ(r.error->message(), c.error);
  // Nothing beyond the declared size ever comes out.
  EXPECT_LE(r.data.size(), reader->entries()[0].size);
}

// Makes the entry the archive's only one, so it has index 0, the entry that WithAClearError reads.
std::string archiveOf(ZipBuildEntry entry, ZipBuildOptions options = {}) {
  return buildZip({std::move(entry)}, options);
}

// At 614400 bytes this takes at least 80 reads of 7777 bytes, so a fault that shows only at the
// end of the data, such as a wrong checksum, comes after many good reads.
const std::string kBig = sampleContent(600 * 1024, 9);

// Faults in the end record or the central directory must show at open, whereas a local header,
// checksum or payload is looked at only when its entry is read. Encryption and unknown methods
// also leave the archive openable. The payload of DeflateStreamGarbage is all 0xff: its first bit
// marks a final block and the next two are 11, a block type that deflate reserves, hence zlib's
// "invalid block type".
INSTANTIATE_TEST_SUITE_P(
    Archives, ZipReaderRefuses,
    ::testing::Values(
        DamagedCase{"Empty", [] { return std::string(); }, true, "zip: not a valid zip file"},
        DamagedCase{"Text", [] { return std::string(5000, 'x'); }, true, "zip: not a valid zip file"},
        DamagedCase{"CutShort",
                    [] {
                      std::string zip = archiveOf({.name = "a", .data = kBig});
                      // The first half still starts with a local header but has lost the central
                      // directory and the end record. That is why the expected error speaks of a
                      // truncated archive, unlike the one for plain text.
                      return zip.substr(0, zip.size() / 2);
                    },
                    true, "zip: truncated archive: no end of central directory record"},
        DamagedCase{"CommentLongerThanTheFile",
                    [] {
                      std::string zip = archiveOf({.name = "a", .data = "x"});
                      // Without an archive comment the end record is exactly the last 22 bytes, so
                      // its fields can be reached by their distance from the end. The comment
                      // length is the last field, its low byte at size - 2. The cases below count
                      // back in the same way.
                      zip[zip.size() - 2] = 5;  // comment length 5, nothing follows
                      return zip;
                    },
                    true, "zip: truncated archive: no end of central directory record"},
        DamagedCase{"DirectoryOffsetTooLarge",
                    [] {
                      std::string zip = archiveOf({.name = "a", .data = "x"});
                      // This is the low byte of a little-endian field, so the offset becomes at
                      // least 127. The one local header of 30 bytes, its one-letter name and the
                      // few bytes of data end well before that.
                      zip[zip.size() - 6] = 0x7f;  // central directory offset
                      return zip;
                    },
                    true, "zip: inconsistent archive: the central directory's offset lies beyond its place in the file"},
        DamagedCase{"MoreEntriesThanRecords",
                    [] {
                      std::string zip = archiveOf({.name = "a", .data = "x"});
                      // Both counts of the end record are raised to 2 while the directory still
                      // holds a single record, so the two counts agree with each other and only
                      // the directory's size gives the damage away.
                      zip[zip.size() - 12] = 2;  // entries on this disk
                      zip[zip.size() - 14] = 2;  // entries in all
                      return zip;
                    },
                    true, "zip: inconsistent archive: more entries than the central directory can hold"},
        DamagedCase{"LocalHeadersShared",
                    [] {
                      // The record of "b" leads to the local header of "a", so the two entries
                      // claim the same stretch of the file.
                      return buildZip({{.name = "a", .data = kBig}, {.name = "b", .data = kBig, .sharesHeaderOf = 0}});
                    },
                    true, "zip: inconsistent archive: entries \"a\" and \"b\" overlap"},
        DamagedCase{"OverlappingEntries",
                    [] {
                      // The second entry claims to start inside the first one's data.
                      std::string zip = buildZip({{.name = "a", .data = kBig, .method = 0}, {.name = "b", .data = "y", .method = 0}});
                      // Searching from the end finds the last central directory record, which is
                      // that of "b". The four bytes at 42 in a record are the little-endian offset
                      // of its local header.
                      const std::size_t record = zip.rfind(std::string("PK\x01\x02", 4));
                      // Offset 100 falls inside the stored data of "a", which starts after a
                      // 30-byte header and a one-byte name and runs on for 614400 bytes.
                      zip[record + 42] = 100;
                      zip[record + 43] = 0;
                      zip[record + 44] = 0;
                      zip[record + 45] = 0;
                      return zip;
                    },
                    true, "zip: inconsistent archive: entries \"a\" and \"b\" overlap"},
        DamagedCase{"NameWithNul",
                    [] { return archiveOf({.name = std::string("a\0b", 3), .data = "x"}); }, true,
                    "zip: inconsistent archive: entry name \"a\\x00b\" holds a NUL byte"},
        DamagedCase{"Encrypted", [] { return archiveOf({.name = "secret", .data = "x", .flags = 1}); }, false,
                    "zip: entry \"secret\" is encrypted, which is not supported"},
        DamagedCase{"Aes", [] { return archiveOf({.name = "aes", .data = "x", .method = 99}); }, false,
                    "zip: entry \"aes\" is encrypted, which is not supported"},
        DamagedCase{"Bzip2", [] { return archiveOf({.name = "b.bz2", .data = "x", .method = 12}); }, false,
                    "zip: entry \"b.bz2\" uses compression method 12, which is not supported (only stored and "
                    "deflate are)"},
        DamagedCase{"LocalNameDiffers", [] { return archiveOf({.name = "good", .data = "x", .localName = "evil"}); },
                    false, "zip: inconsistent archive: the local header of entry \"good\" has another name"},
        DamagedCase{"LocalMethodDiffers", [] { return archiveOf({.name = "m", .data = "x", .localMethod = 0}); },
                    false, "zip: inconsistent archive: the local header of entry \"m\" has another compression method"},
        DamagedCase{"LocalCrcDiffers", [] { return archiveOf({.name = "c", .data = "x", .localCrc = 7}); }, false,
                    "zip: inconsistent archive: the local header of entry \"c\" has another CRC-32"},
        DamagedCase{"CrcMismatchDeflated", [] { return archiveOf({.name = "big", .data = kBig, .declaredCrc = 1}); },
                    false, "zip: checksum error in entry \"big\""},
        DamagedCase{"CrcMismatchStored",
                    [] { return archiveOf({.name = "big", .data = kBig, .method = 0, .declaredCrc = 1}); }, false,
                    "zip: checksum error in entry \"big\""},
        DamagedCase{"InflatesPastItsSize",
                    [] { return archiveOf({.name = "bomb", .data = std::string(4 << 20, '\0'), .declaredSize = 1000}); },
                    false, "zip: entry \"bomb\" holds more than the declared 1000 bytes"},
        DamagedCase{"InflatesShortOfItsSize",
                    [] { return archiveOf({.name = "short", .data = "abc", .declaredSize = 10}); }, false,
                    "zip: entry \"short\" holds 3 bytes, not the declared 10"},
        DamagedCase{"StoredSizesDiffer",
                    [] { return archiveOf({.name = "s", .data = "abc", .method = 0, .declaredSize = 2}); }, false,
                    "zip: inconsistent archive: stored entry \"s\" declares two different sizes"},
        DamagedCase{"DeflateStreamCut",
                    [] {
                      // The entry still declares the 614400 bytes of kBig, but its payload stops
                      // after 1000 bytes of the deflate stream, so the input runs out before the
                      // stream's final block is done.
                      return archiveOf({.name = "cut", .data = kBig, .rawPayload = testing::deflateRaw(kBig).substr(0, 1000)});
                    },
                    false, "zip: truncated archive: the compressed data of entry \"cut\" ends early"},
        DamagedCase{"DeflateStreamGarbage",
                    [] { return archiveOf({.name = "junk", .data = kBig, .rawPayload = std::string(64, '\xff')}); },
                    false, "zip: damaged compressed data in entry \"junk\": invalid block type"},
        DamagedCase{"DeflateStreamEndsBeforeItsData",
                    [] {
                      // The stream is whole and gives the right three bytes, but the payload goes
                      // on for four more. Size and checksum of the output cannot reveal this; the
                      // reader has to notice that compressed bytes are left over.
                      return archiveOf({.name = "tail", .data = "abc", .rawPayload = testing::deflateRaw("abc") + "more"});
                    },
                    false,
                    "zip: inconsistent archive: the compressed data of entry \"tail\" ends before its declared size"}),
    [](const auto& param) { return std::string(param.param.label); });

// A ZipReader serves one open entry at a time. Opening "b" must turn the reader of "a" into one
// that only reports an error, so that it cannot hand out bytes of the wrong entry.
TEST(ZipReader, AnEntryReaderEndsWhenTheNextEntryOpens) {
  const std::string bytes = buildZip({{.name = "a", .data = "first"}, {.name = "b", .data = "second"}});
  auto reader = openBytes(bytes);
  ASSERT_TRUE(reader) << reader.error().message();
  auto first = reader->openEntry(0);
  ASSERT_TRUE(first);
  auto second = reader->openEntry(1);
  ASSERT_TRUE(second);
  char buffer[16];
  auto stale = first->read(buffer, sizeof buffer);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "zip: the entry is no longer open");
  // Read after the stale attempt, to show that the failed call did not move or close the entry
  // that is open now. The test expects all six bytes from this one call.
  auto fresh = second->read(buffer, sizeof buffer);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(std::string(buffer, *fresh), "second");
}

// Opens by path instead of from memory. The kind of the error is compared, not its text, because
// the text comes from the system and differs between platforms.
TEST(ZipReader, MissingArchiveGivesTheSystemsError) {
  testing::Sandbox box;
  auto reader = ZipReader::open(box.path({"nothing.zip"}));
  ASSERT_FALSE(reader);
  EXPECT_TRUE(errorIs(reader.error(), ErrorKind::NotFound)) << reader.error().message();
}

// Every prefix of a valid archive and every single-byte change of its
// headers either reads right or fails cleanly; the sanitizer builds catch
// any read out of bounds.
TEST(ZipReader, SurvivesEveryTruncationAndHeaderByteFlip) {
  // Puts a folder, a compressed file, a stored Zip64 file, Zip64 end records and a comment into
  // one small archive, so the loops below reach each of these structures. It has to stay small: up
  // to three changed copies are read in full for each of its bytes.
  const std::string bytes = buildZip({{.name = "d/", .data = "", .method = 0},
                                      {.name = "d/a.txt", .data = sampleContent(3000, 4)},
                                      {.name = "b.bin", .data = sampleContent(200, 5), .method = 0, .zip64 = true}},
                                     {.comment = "c", .zip64End = true});
  // A refusal at open or an error while reading is a fine outcome here. An entry that reads to its
  // end must still have given as many bytes as it declares; contents are not compared.
  const auto exercise = [](const std::string& archive) {
    auto reader = openBytes(archive);
    if (!reader) return;
    for (std::size_t i = 0; i < reader->entries().size(); ++i) {
      ReadResult r = readEntry(*reader, i, 1000);
      if (!r.error) {
        EXPECT_EQ(r.data.size(), reader->entries()[i].size);
      }
    }
  };
  // Starts with the empty file and stops one byte short of the whole archive.
  for (std::size_t n = 0; n < bytes.size(); ++n) exercise(bytes.substr(0, n));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (unsigned char v : {0x00, 0xff, 0x80}) {
      std::string changed = bytes;
      // Skips a value the byte already has, which would only read the sound archive again. The
      // cast is needed because a plain char may be signed, and 0xff or 0x80 would then never
      // compare equal.
      if (static_cast<unsigned char>(changed[i]) == v) continue;
      changed[i] = static_cast<char>(v);
      exercise(changed);
    }
  }
}

// --- archives made by other tools --------------------------------------------

// Streams every entry of the archive; an error ends it.
Status readWholeArchive(const std::string& path, const ExpectedArchive& expected) {
  // Two kinds of result leave this function. Failing to open or read is returned, for checkFolder
  // to weigh against the verdict; contents that differ from the expectation are recorded as test
  // failures on the spot and reading goes on.
  auto reader = ZipReader::open(path);
  if (!reader) return fail(reader.error());
  const auto& entries = reader->entries();
  if (expected.ok) {
    EXPECT_EQ(entries.size(), expected.entries.size());
  }
  std::vector<char> buffer(64 * 1024);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto entry = reader->openEntry(i);
    if (!entry) return fail(entry.error());
    std::uint64_t size = 0;
    // Called with a null buffer, crc32 returns the starting value for a running checksum.
    uLong crc = crc32(0, nullptr, 0);
    for (;;) {
      auto got = entry->read(buffer.data(), buffer.size());
      if (!got) return fail(got.error());
      if (*got == 0) break;
      size += *got;
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buffer.data()), *got);
    }
    // Comes after the entry was streamed, so that damage in a later entry is still reached in
    // archives that must fail. The index check keeps surplus entries from reading past the
    // expected list; the count above has already reported them.
    if (!expected.ok || i >= expected.entries.size()) continue;
    const ExpectedEntry& e = expected.entries[i];
    EXPECT_EQ(entries[i].name, e.name) << "entry " << i;
    EXPECT_EQ(entries[i].isDirectory, e.directory) << goQuote(e.name);
    // A "dir" line carries only a name, so there is no size or checksum to compare for a folder.
    if (!e.directory) {
      EXPECT_EQ(size, e.size) << goQuote(e.name);
      EXPECT_EQ(crc, e.crc) << goQuote(e.name);
    }
  }
  return {};
}

// Reads each listed archive and holds the outcome against its verdict. One marked ok must read to
// the end; any other must give an error whose message starts with "zip: ", since the list records
// no exact text for it.
void checkFolder(const std::string& folder) {
  const std::vector<ExpectedArchive> archives = loadExpectations(paths::join({folder, "expected.txt"}));
  // An empty list would let the loop below pass without having tested anything.
  ASSERT_FALSE(archives.empty());
  std::size_t ok = 0;
  for (const ExpectedArchive& a : archives) {
    SCOPED_TRACE(a.path);
    std::string path = paths::join({folder, a.path});
    Status read = readWholeArchive(path, a);
    if (a.ok) {
      ++ok;
      EXPECT_TRUE(read) << read.error().message();
    } else {
      EXPECT_FALSE(read) << "read without an error";
      if (!read) {
        EXPECT_TRUE(read.error().message().starts_with("zip: ")) << read.error().message();
      }
    }
  }
  // A folder listing only damaged archives would be satisfied by a reader that refuses everything,
  // so at least one must be marked ok.
  EXPECT_GT(ok, 0u);
}

TEST(ZipReaderCorpus, ValidArchivesReadExactlyDamagedOnesFail) { checkFolder(testData("zip-corpus")); }

TEST(ZipReaderCorpus, ArchivesOfOtherToolsReadExactly) { checkFolder(testData("zip-interop")); }

// An archive added to a folder without a regenerated expectations file
// would go untested.
TEST(ZipReaderCorpus, EveryArchiveHasAnExpectation) {
  // Compares one way only, from the archives on disk to the list. The other way is covered by
  // checkFolder, which opens each archive that is listed.
  for (std::string_view folder : {"zip-corpus", "zip-interop"}) {
    const std::string root = testData(folder);
    std::set<std::string> listed;
    for (const ExpectedArchive& a : loadExpectations(paths::join({root, "expected.txt"}))) listed.insert(a.path);
    std::vector<std::string> found;
    auto walked = platform::walk(platform::systemFileSystem(), root,
                                 [&](const std::string& path, const platform::FileInfo* info,
                                     const Error* error) -> Expected<platform::WalkStep> {
                                   // A folder that cannot be read ends the walk with an error, as
                                   // archives inside it would otherwise go unnoticed. It also
                                   // comes before info is used.
                                   if (error != nullptr) return fail(*error);
                                   if (!info->isDirectory() && path.ends_with(".zip")) {
                                     // Drops the root and the separator after it: with root
                                     // "/t/zip-corpus", 13 characters long,
                                     // "/t/zip-corpus/a/b.zip" becomes "a/b.zip".
                                     std::string relative = path.substr(root.size() + 1);
                                     // The list is compared with forward slashes, so on Windows
                                     // the separators have to be changed before the lookup.
                                     std::replace(relative.begin(), relative.end(), paths::kSeparator, '/');
                                     found.push_back(relative);
                                   }
                                   return platform::WalkStep::Continue;
                                 });
    ASSERT_TRUE(walked) << walked.error().message();
    EXPECT_FALSE(found.empty()) << folder;
    for (const std::string& f : found) EXPECT_TRUE(listed.contains(f)) << f << " in " << folder;
  }
}

}  // namespace
}  // namespace updater
