/*
 * Runs unzip on archives made by zip_builder or kept as test data, and compares the extracted
 * files, the log lines and the error text with fixed expectations. The parameterized layout cases
 * settle which entry names are accepted, where they land and whether a refusal comes before or
 * after the first write. Two table tests put the naming rules directly to zipNameIsRefused and
 * findCaseConflict. The other tests share a fixture with one archive path and one staging folder,
 * and cover progress, damage, file system errors, open handles, file modes and long names.
 */
#include "zip/unzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "engine/engine_fixture.h"
#include "platform/long_path.h"
#include "support/zip_builder.h"
#include "zip/zip_expectations.h"

namespace updater::engine_test {
namespace {

using testing::buildZip;
using testing::sampleContent;
using testing::ZipBuildEntry;

// The initializers below use `box` from the base class, which is complete by then. The staging
// folder exists from the start, while the archive path stays empty until writeArchive is called.
class Unzip : public EngineTest {
 protected:
  std::string archivePath = box.path({"release.zip"});
  std::string staging = box.mkdir({"staging"});

  // Writes to the same path on each call, so a second call puts another archive under the name of
  // the first. The handle test relies on that.
  std::string writeArchive(const std::vector<ZipBuildEntry>& entries) {
    testing::writeText(archivePath, buildZip(entries));
    return archivePath;
  }
  // What unzip logs before it extracts anything. The number counts directory entries too, and the
  // lines are expected even when an entry is refused afterwards, because the archive has been
  // opened and listed by then.
  std::vector<std::string> firstLines(std::size_t entries) const {
    return {"Opening zip archive: " + archivePath, fmt::format("Zip contains {} entries", entries)};
  }
};

struct LayoutCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> entries;  // name ending in "/" or "\": a directory entry
  Tree tree;
  const char* error;  // nullptr: extraction succeeds
};

// A case shows as its label in the test output.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.label; }

class UnzipLayout : public Unzip, public ::testing::WithParamInterface<LayoutCase> {};

// Checks result, log and disk together, also for a refused archive: a case with an error still
// states in `tree` exactly what earlier entries left behind.
TEST_P(UnzipLayout, EntriesLandInsideTheDestinationOrStopTheExtraction) {
  const LayoutCase& c = GetParam();
  std::vector<ZipBuildEntry> entries;
  std::size_t files = 0;
  for (const auto& [name, data] : c.entries) {
    entries.push_back({.name = name, .data = data});
    // Counts the way the closing log line does, by entries and without directories.
    // "LaterDuplicateWins" thus expects 2 files extracted although only one remains on disk.
    if (!name.ends_with('/') && !name.ends_with('\\')) ++files;
  }
  writeArchive(entries);

  Status result = unzip(archivePath, staging, log, io.fs);

  std::vector<std::string> lines = firstLines(c.entries.size());
  // The closing line with the total belongs to success alone; after an error the log must end with
  // the two opening lines.
  if (c.error == nullptr) {
    ASSERT_TRUE(result) << result.error().message();
    lines.push_back(fmt::format("  Total extracted: {} files", files));
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_EQ(log.messages, lines);
  // The expected tree is sorted here, so a case may list its entries in whatever order reads best.
  EXPECT_EQ(readTree(staging), sorted(c.tree));
  // Nothing escaped next to the destination.
  EXPECT_EQ(testing::listDir(box.root()), (std::vector<std::string>{"release.zip", "staging"}));
}

// The expected trees show two moments of refusal. An illegal path stops the extraction at its
// entry and leaves the earlier ones on disk, so "first.txt" remains. A clash of letter case or an
// entry in place of the release record is found before the first write, so the tree is empty even
// where harmless entries come first. The labels become test names, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Archives, UnzipLayout,
    ::testing::Values(
        LayoutCase{"FolderEntryThenFiles",
                   {{"app/", ""}, {"app/lib.dll", "lib"}, {"KALDO.exe", "exe"}},
                   {{"app/", ""}, {"app/lib.dll", "lib"}, {"KALDO.exe", "exe"}},
                   nullptr},
        LayoutCase{"ClimbingOutStopsAfterEarlierEntries",
                   {{"first.txt", "1"}, {"../evil.dll", "evil"}, {"later.txt", "2"}},
                   {{"first.txt", "1"}},
                   "illegal zip path: ../evil.dll"},
        LayoutCase{"ClimbingOutThroughAFolder",
                   {{"sub/../../x", "x"}},
                   {},
                   "illegal zip path: sub/../../x"},
        LayoutCase{"ClimbingOutWithBackslashes",
                   {{"..\\evil.dll", "evil"}},
                   {},
                   "illegal zip path: ..\\evil.dll"},
        LayoutCase{"DotSlashIsTheDestinationItself", {{"./", ""}}, {}, "illegal zip path: ./"},
        LayoutCase{"EmptyNameIsTheDestinationItself", {{"", "data"}}, {}, "illegal zip path: "},
        LayoutCase{"UpAndBackInsideLandsAtTheTop", {{"sub/../x", "x"}}, {{"x", "x"}}, nullptr},
        LayoutCase{"LeadingSlashStaysInside",
                   {{"/abs/name.txt", "abs"}},
                   {{"abs/", ""}, {"abs/name.txt", "abs"}},
                   nullptr},
        LayoutCase{"LaterDuplicateWins", {{"a.txt", "one"}, {"a.txt", "two"}}, {{"a.txt", "two"}}, nullptr},
        LayoutCase{"FoldersWithoutEntriesAreMade",
                   {{"deep/er/f.txt", "f"}},
                   {{"deep/", ""}, {"deep/er/", ""}, {"deep/er/f.txt", "f"}},
                   nullptr},
        LayoutCase{"BackslashSeparatesFolders",
                   {{"win\\sub\\", ""}, {"win\\sub\\f.txt", "f"}},
                   {{"win/", ""}, {"win/sub/", ""}, {"win/sub/f.txt", "f"}},
                   nullptr},
        // Names that Windows cannot hold as written are refused on every
        // build: the archive is for Windows.
        LayoutCase{"DeviceNameStopsAfterEarlierEntries",
                   {{"first.txt", "1"}, {"CON", "x"}, {"later.txt", "2"}},
                   {{"first.txt", "1"}},
                   "illegal zip path: CON"},
        LayoutCase{"DeviceNameWithAnExtensionInAnyCase", {{"sub/nul.txt", "x"}}, {}, "illegal zip path: sub/nul.txt"},
        LayoutCase{"DeviceNameWithBlanksBeforeTheExtension", {{"Aux .tar.gz", "x"}}, {}, "illegal zip path: Aux .tar.gz"},
        LayoutCase{"DeviceNameAsAFolder", {{"Com1/readme.txt", "x"}}, {}, "illegal zip path: Com1/readme.txt"},
        LayoutCase{"DeviceNameBehindABackslash", {{"docs\\lpt9.log", "x"}}, {}, "illegal zip path: docs\\lpt9.log"},
        LayoutCase{"SuperscriptPortNumber", {{"COM\u00b2.txt", "x"}}, {}, "illegal zip path: COM\u00b2.txt"},
        LayoutCase{"PrinterFolderEntry", {{"prn/", ""}}, {}, "illegal zip path: prn/"},
        LayoutCase{"TrailingDotWouldOverwriteTheProgram",
                   {{"KALDO.exe", "exe"}, {"KALDO.exe.", "evil"}},
                   {{"KALDO.exe", "exe"}},
                   "illegal zip path: KALDO.exe."},
        LayoutCase{"TrailingBlankInAFolder", {{"plugins /a.dll", "x"}}, {}, "illegal zip path: plugins /a.dll"},
        LayoutCase{"OnlyDots", {{"a/.../b", "x"}}, {}, "illegal zip path: a/.../b"},
        LayoutCase{"AlternateDataStream", {{"KALDO.exe:payload", "x"}}, {}, "illegal zip path: KALDO.exe:payload"},
        LayoutCase{"DriveLetterInside", {{"sub/C:/x", "x"}}, {}, "illegal zip path: sub/C:/x"},
        // Names that differ only in letter case are one file on Windows:
        // refused before anything is written, on every build.
        LayoutCase{"FilesThatDifferOnlyInLetterCase",
                   {{"readme.txt", "r"}, {"Data/UNITS.csv", "new"}, {"data/units.csv", "old"}},
                   {},
                   "zip entries differ only in letter case: Data/UNITS.csv and data/units.csv"},
        LayoutCase{"TheProgramTwiceInAnotherCase",
                   {{"KALDO.exe", "exe"}, {"kaldo.EXE", "other"}},
                   {},
                   "zip entries differ only in letter case: KALDO.exe and kaldo.EXE"},
        LayoutCase{"FoldersThatDifferOnlyInLetterCase",
                   {{"Data/a.csv", "a"}, {"data\\b.csv", "b"}},
                   {},
                   "zip entries differ only in letter case: Data/a.csv and data\\b.csv"},
        LayoutCase{"CyrillicInAnotherCase",
                   {{"Данные/x", "a"}, {"данные/x", "b"}},
                   {},
                   "zip entries differ only in letter case: Данные/x and "
                   "данные/x"},
        LayoutCase{"AFolderEntryAndItsFilesInOneCase",
                   {{"Data/", ""}, {"Data/a.csv", "a"}, {"./Data/b.csv", "b"}},
                   {{"Data/", ""}, {"Data/a.csv", "a"}, {"Data/b.csv", "b"}},
                   nullptr},
        LayoutCase{"NamesThatOnlyLookLikeDevices",
                   {{"console.txt", "c"}, {"COM10", "10"}, {"nul2/x", "x"}, {"lpt/y", "y"}, {".aux", "a"},
                    {"a..b", "b"}},
                   {{".aux", "a"},
                    {"COM10", "10"},
                    {"a..b", "b"},
                    {"console.txt", "c"},
                    {"lpt/", ""},
                    {"lpt/y", "y"},
                    {"nul2/", ""},
                    {"nul2/x", "x"}},
                   nullptr},
        // Only the updater writes the record of the installed release at
        // the top of an installation: an archive that brings one there, in
        // any spelling that lands on it, is refused before anything is
        // written. Deeper down the name is an ordinary file.
        LayoutCase{"TheRecordAtTheTopAfterOtherEntries",
                   {{"first.txt", "1"}, {".kaldo-release", R"({"version":"9.9"})"}},
                   {},
                   "zip entry .kaldo-release would take the place of the record of the installed release"},
        LayoutCase{"TheRecordAsAFolderEntry",
                   {{".kaldo-release/", ""}},
                   {},
                   "zip entry .kaldo-release/ would take the place of the record of the installed release"},
        LayoutCase{"AFileInsideAFolderOfTheRecordsName",
                   {{".kaldo-release/x", "x"}},
                   {},
                   "zip entry .kaldo-release/x would take the place of the record of the installed release"},
        LayoutCase{"TheRecordInAnotherCaseBehindADot",
                   {{"./.KALDO-Release", "v"}},
                   {},
                   "zip entry ./.KALDO-Release would take the place of the record of the installed release"},
        LayoutCase{"TheRecordReachedBackFromAFolder",
                   {{"docs\\..\\.kaldo-release", "v"}},
                   {},
                   "zip entry docs\\..\\.kaldo-release would take the place of the record of the installed release"},
        LayoutCase{"TheRecordsNameDeeperDownAndLookalikesAtTheTop",
                   {{"docs/.kaldo-release", "d"}, {".kaldo-release.json", "j"}, {"kaldo-release", "k"}},
                   {{".kaldo-release.json", "j"}, {"docs/", ""}, {"docs/.kaldo-release", "d"}, {"kaldo-release", "k"}},
                   nullptr}),
    [](const auto& param) { return std::string(param.param.label); });

// The rule as the publishing side asks it, of names with either separator
// (archives made on Windows may hold "\").
TEST(ZipNameIsRefused, EachElementIsJudgedWhicheverSeparatorPrecedesIt) {
  // Most names come with "/" and with "\" to show that the separator makes no difference. The
  // empty name passes here, although unzip refuses such an entry because it would land on the
  // destination itself; the two checks are separate.
  const struct {
    const char* name;
    bool refused;
  } cases[] = {
      {"plugins/a.dll", false},  {"plugins\\a.dll", false},
      {"docs\\nul.txt", true},   {"docs/nul.txt", true},
      {"plugins.\\a.dll", true}, {"plugins \\a.dll", true},
      {"a\\b:c", true},          {"ru/\u041f\u0440\u0438\u0432\u0435\u0442.txt", false},
      {"LPT\u00b3/x", true},     {"COM10/x", false},
      {"./KALDO.exe", false},    {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zipNameIsRefused(c.name), c.refused) << c.name;
  }
}

// The rule as the publishing side asks it of a release folder's names.
TEST(FindCaseConflict, NamesOfOnePathUpToLetterCase) {
  using Pair = std::pair<std::string, std::string>;
  // The conflict is reported as the two names were given, in the order of the list, even though
  // they are compared after "..", "\" and letter case are evened out. Thus "a/../Readme" clashes
  // with "readme" but is returned unshortened. An exact repetition is no conflict, which agrees
  // with unzip letting the later duplicate win. In the first case "Data2" and "data" differ as
  // whole elements, so their common beginning does not matter.
  const struct {
    const char* name;
    std::vector<std::string> names;
    std::optional<Pair> conflict;
  } cases[] = {
      {"none", {"KALDO.exe", "data/a.csv", "data/b.csv", "Data2/c"}, std::nullopt},
      {"the same name twice", {"a.txt", "a.txt"}, std::nullopt},
      {"a file in another case", {"KALDO.exe", "x", "kaldo.exe"}, Pair{"KALDO.exe", "kaldo.exe"}},
      {"a folder on the path", {"Data/", "data/b"}, Pair{"Data/", "data/b"}},
      {"a file and a folder", {"Plugins", "plugins/a.dll"}, Pair{"Plugins", "plugins/a.dll"}},
      {"after dot-dot", {"a/../Readme", "readme"}, Pair{"a/../Readme", "readme"}},
      {"either separator", {"Win\\x", "win/y"}, Pair{"Win\\x", "win/y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findCaseConflict(c.names), c.conflict);
  }
}

TEST_F(Unzip, LogsProgressEveryHundredFiles) {
  // The folder entry makes the count of entries, 251, differ from the count of files, 250, so a
  // mix-up of the two would show in the log.
  std::vector<ZipBuildEntry> entries = {{.name = "files/", .data = ""}};
  for (int i = 0; i < 250; ++i) entries.push_back({.name = fmt::format("files/{:03}.txt", i), .data = std::to_string(i)});
  writeArchive(entries);

  ASSERT_TRUE(unzip(archivePath, staging, log, io.fs));

  std::vector<std::string> lines = firstLines(251);
  // Progress comes at full hundreds only: the last 50 files appear in the total and have no line
  // of their own.
  lines.insert(lines.end(), {"  Extracted 100 files...", "  Extracted 200 files...", "  Total extracted: 250 files"});
  EXPECT_EQ(log.messages, lines);
  EXPECT_EQ(testing::listDir(paths::join({staging, "files"})).size(), 250u);
  EXPECT_EQ(testing::readText(paths::join({staging, "files", "249.txt"})), "249");
}

TEST_F(Unzip, DamagedEntryStopsWithTheReadersErrorAfterWritingPartOfIt) {
  // Large enough that the extraction is expected to write part of it before the checksum can be
  // compared, which is possible only at the entry's end.
  const std::string big = sampleContent(900 * 1024, 3);
  // The wrong CRC-32 stands in both headers while the compressed bytes and the size are intact.
  // Decompression therefore succeeds, and the checksum is the only thing that can stop the entry.
  writeArchive({{.name = "ok.txt", .data = "fine"},
                {.name = "bad.bin", .data = big, .declaredCrc = 0x12345678},
                {.name = "after.txt", .data = "never"}});

  Status result = unzip(archivePath, staging, log, io.fs);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "zip: checksum error in entry \"bad.bin\"");
  EXPECT_EQ(testing::readText(paths::join({staging, "ok.txt"})), "fine");
  // What was written before the check stays.
  const std::string written = testing::readText(paths::join({staging, "bad.bin"}));
  EXPECT_GT(written.size(), 0u);
  // How much was written is left open; the test only asks that it is a true beginning of the
  // content.
  EXPECT_EQ(written, big.substr(0, written.size()));
  EXPECT_FALSE(exists(paths::join({staging, "after.txt"})));
  // No line with the total, since the extraction did not reach its end.
  EXPECT_EQ(log.messages, firstLines(3));
}

// Makes one operation fail in each round and expects the very message that was injected, with no
// context added by unzip.
TEST_F(Unzip, ErrorsOfTheFileSystemComeBackUnchanged) {
  struct Case {
    FsOp op;
    const char* pattern;
  };
  // The three places where extraction depends on the file system: opening the archive, creating a
  // file and making a folder. The archive has no entry for "dir", so the folder is made on behalf
  // of "dir/b.txt".
  const Case cases[] = {{FsOp::OpenRead, "release.zip"}, {FsOp::Create, "b.txt"}, {FsOp::CreateDirectories, "dir"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.pattern);
    // A new faulty file system in each round, so the failure set for one case cannot reach into
    // the next.
    testing::FaultyFileSystem faulty;
    EngineIo faultyIo{faulty, clock};
    // Its own destination for each round: "a.txt" may already be written when the failure comes,
    // and must not be found by the next one.
    const std::string dest = box.mkdir({"out", std::to_string(i)});
    writeArchive({{.name = "a.txt", .data = "a"}, {.name = "dir/b.txt", .data = "b"}});
    // The pattern is part of the message, so an error from a different case could not pass for
    // this one.
    const Error injected(fmt::format("injected {}", c.pattern));
    faulty.fail(c.op, c.pattern, -1, injected);

    Status result = unzip(archivePath, dest, log, faultyIo.fs);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), injected.message());
  }
}

// An archive held open is extracted through its handle alone: another
// archive under its name afterwards changes nothing, and the handle stays
// open for its holder.
TEST_F(Unzip, AnOpenArchiveIsReadThroughItsHandleAlone) {
  writeArchive({{.name = "KALDO.exe", .data = "held"}, {.name = "dir/a.txt", .data = "a"}});
  // Opened through the system's file system and not through `io.fs`, so this opening does not
  // count in the check of `fs.calls` below.
  auto held = platform::systemFileSystem().openRead(archivePath);
  ASSERT_TRUE(held) << held.error().message();
  // Moving an open file aside works on both systems with this sharing.
  ASSERT_TRUE(platform::systemFileSystem().rename(archivePath, box.path({"moved.zip"})));
  // Now the old name leads to a different archive. Had unzip opened the path again, "planted.txt"
  // would appear and KALDO.exe would hold "other".
  writeArchive({{.name = "KALDO.exe", .data = "other"}, {.name = "planted.txt", .data = "p"}});

  Status result = unzip(*held, staging, log, io.fs);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(readTree(staging), sorted({{"KALDO.exe", "held"}, {"dir/", ""}, {"dir/a.txt", "a"}}));
  // The log still names the path the handle was opened with, although the file has been moved
  // since.
  std::vector<std::string> lines = firstLines(2);
  lines.push_back("  Total extracted: 2 files");
  EXPECT_EQ(log.messages, lines);
  EXPECT_EQ(fs.calls(FsOp::OpenRead, "release.zip"), 0);
  // unzip only borrows the handle: it must be open and readable after the call, because the holder
  // may go on using it.
  ASSERT_TRUE(held->isOpen());
  char head[2] = {};
  auto got = held->readAt(0, head, sizeof head);
  ASSERT_TRUE(got) << got.error().message();
  // The archive has no prefix, so it begins with the local header's signature, whose first two
  // bytes are "PK". `*got` is the number of bytes read, so a short read fails the comparison as
  // well.
  EXPECT_EQ(std::string(head, *got), "PK");
}

TEST_F(Unzip, MissingArchiveIsTheSystemsNotFoundError) {
  Status result = unzip(box.path({"missing.zip"}), staging, log, io.fs);
  ASSERT_FALSE(result);
  EXPECT_TRUE(errorIs(result.error(), ErrorKind::NotFound)) << result.error().message();
  // The opening line is logged before the attempt to open, and the line with the number of entries
  // is never reached.
  EXPECT_EQ(log.messages, (std::vector<std::string>{"Opening zip archive: " + box.path({"missing.zip"})}));
}

// Only the content is taken over: a read-only entry comes out writable; on
// Linux a file keeps the executable bits of its Unix mode and nothing else.
TEST_F(Unzip, FilesAreWritableAndKeepOnlyTheExecutableBits) {
  struct Case {
    const char* name;
    std::uint16_t madeBy;
    std::uint32_t attributes;
    std::uint32_t linuxBits;  // of 07777, under umask 022
  };
  // With host 3 in the high byte of `madeBy` (0x0314), the upper 16 bits of the attributes hold
  // the Unix mode. Reading and writing come from the umask and not from the archive: 0666 without
  // 022 is 0644, so both 0444 and 0600 end as 0644. The executable bits are added under the same
  // umask, which gives 0755, and the setuid bit of 04755 is dropped.
  const Case cases[] = {
      {"dos-readonly.txt", 20, 0x01, 0644},
      {"unix-readonly.txt", 0x0314, 0100444u << 16, 0644},
      {"tool.sh", 0x0314, 0100755u << 16, 0755},
      {"setuid-tool", 0x0314, 0104755u << 16, 0755},
      {"plain.txt", 0x0314, 0100600u << 16, 0644},
  };
  std::vector<ZipBuildEntry> entries;
  for (const Case& c : cases) {
    entries.push_back({.name = c.name, .data = "content", .versionMadeBy = c.madeBy, .externalAttributes = c.attributes});
  }
  writeArchive(entries);
#ifndef _WIN32
  // The expected modes hold only under this umask. It belongs to the whole process, so it is put
  // back right after the extraction, before an ASSERT could leave the test early.
  const mode_t before = umask(022);
#endif
  Status result = unzip(archivePath, staging, log, io.fs);
#ifndef _WIN32
  umask(before);
#endif
  ASSERT_TRUE(result) << result.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = paths::join({staging, c.name});
    // Writing to the file again is the check that works on both systems: a read-only attribute or
    // mode taken over from the archive would make it fail for an ordinary user.
    auto rewritten = platform::writeFile(path, "changed");
    EXPECT_TRUE(rewritten) << rewritten.error().message();
#ifndef _WIN32
    auto info = platform::systemFileSystem().stat(path);
    ASSERT_TRUE(info);
    // The mask removes the file type from the mode and keeps the setuid, setgid and sticky bits,
    // so a setuid bit that came through would be seen.
    EXPECT_EQ(info->mode & 07777, c.linuxBits);
#endif
  }
}

// Over 260 bytes in UTF-8: Windows takes it only through \\?\.
TEST_F(Unzip, LongCyrillicNamesAreExtracted) {
  std::string folder;
  while (folder.size() < 150) folder += "Обновление_";
  // One repetition is 21 bytes in UTF-8, so the loop stops at 8 of them, 168 bytes, and the name
  // has 168 + 1 + 168 + 4 = 341. A single element stays at 172 bytes or less, under the 255 that
  // Linux file systems commonly allow.
  const std::string name = folder + "/" + folder + ".txt";
  writeArchive({{.name = name, .data = "длинное имя"}});

  ASSERT_GT(paths::join({staging, name}).size(), 260u);
  Status result = unzip(archivePath, staging, log, io.fs);

  ASSERT_TRUE(result) << result.error().message();
  // The test has to read the file back by the same long form of the path; with the plain one,
  // Windows could fail here even though unzip did its work.
  const std::string path = longPath(paths::join({staging, folder, folder + ".txt"}));
#ifdef _WIN32
  EXPECT_TRUE(path.starts_with("\\\\?\\")) << path;
#endif
  EXPECT_EQ(testing::readText(path), "длинное имя");
}

// Archives written by other tools come out exactly as an independent
// reader saw them.
TEST_F(Unzip, ArchivesOfOtherToolsExtractExactly) {
  const std::string folder = zip_test::testData("zip-interop");
  for (const zip_test::ExpectedArchive& a : zip_test::loadExpectations(paths::join({folder, "expected.txt"}))) {
    SCOPED_TRACE(a.path);
    // The list also records whether an archive is readable; those in this folder are expected to
    // be, so a false here points at the test data and not at unzip.
    ASSERT_TRUE(a.ok);
    // A folder for each archive, so equal names in two archives cannot overwrite or stand in for
    // each other.
    const std::string dest = box.mkdir({"interop", a.path});
    Status result = unzip(paths::join({folder, a.path}), dest, log, io.fs);
    ASSERT_TRUE(result) << result.error().message();
    for (const zip_test::ExpectedEntry& e : a.entries) {
      SCOPED_TRACE(e.name);
      const std::string path = longPath(paths::join({dest, e.name}));
      // A directory has no content to compare, so it is enough that the path exists as one.
      if (e.directory) {
        auto info = platform::systemFileSystem().stat(path);
        EXPECT_TRUE(info && info->isDirectory());
        continue;
      }
      const std::string content = testing::readText(path);
      EXPECT_EQ(content.size(), e.size);
      // The expectations hold a size and a CRC-32 instead of the content. crc32_z takes the length
      // as size_t, so it needs no cast to zlib's narrower uInt.
      EXPECT_EQ(crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()), e.crc);
    }
  }
}

}  // namespace
}  // namespace updater::engine_test
