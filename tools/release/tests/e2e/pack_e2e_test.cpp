// Runs of the built kaldo-release: what pack writes, what it refuses and
// what it warns about, and its usage errors.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "bootstrap/manifest.h"
#include "delta/chunk_index.h"
#include "platform/file.h"
#include "support/mode_fixture.h"
#include "support/recording_logger.h"
#include "support/release_runs.h"
#include "support/release_support.h"
#include "zip/unzip.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/wide.h"
#else
#include <sys/stat.h>

#include <filesystem>
#endif

namespace updater {
namespace {

using release_test::exampleRelease;
using release_test::kMiB;
using testing::ProcessResult;
using testing::Sandbox;
using testing::Tree;

// Gives each test its own sandbox with a good release in `from`, and runs the real program on it.
// `out` is only a path until pack makes it, which lets the refusal tests show that nothing was
// written by its absence.
class PackE2E : public ::testing::Test {
 protected:
  // Must stay the first member: `from` and `out` are built from it, and members are initialised in
  // the order of their declaration.
  Sandbox box;
  const std::string from = box.path({"release"});
  const std::string out = box.path({"published"});

  void SetUp() override { testing::makeTree(from, exampleRelease()); }

  ProcessResult run(const std::vector<std::string>& args) { return release_test::runRelease(box, args); }
  // The extra arguments come after the three required options. Tests that need another version,
  // another folder or an option left out call run with the whole list.
  ProcessResult pack(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"pack", "--from", from, "--version", "2.0.1", "--out", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  std::string archive(const std::string& version = "2.0.1") const {
    return paths::join({out, "KALDO-" + version + ".zip"});
  }
  std::string manifest() const { return paths::join({out, "latest.json"}); }
  std::string chunks() const { return paths::join({out, "KALDO-2.0.1.chunks"}); }
};

// The manifest pack writes for the archive's bytes, with the optional
// fields given.
// The manifest of the archive and its chunk index as pack writes them; the
// index beside the manifest unless told where.
std::string expectedManifest(const std::string& archiveBytes, const std::string& indexBytes,
                             const std::string& downloadUrl, const std::string& optional = "",
                             const std::string& chunksUrl = "KALDO-2.0.1.chunks") {
  // Digests and sizes are computed here from the files on disk, so a manifest that does not
  // describe them fails. The comparison is of the whole text, which also pins the order of the
  // fields, the indentation and the last line end. `optional` follows chunks_size directly and so
  // has to bring its own leading comma and line break.
  return fmt::format(
      "{{\n  \"version\": \"2.0.1\",\n  \"download_url\": \"{}\",\n  \"sha256\": \"{}\",\n  \"size_bytes\": {},\n"
      "  \"chunks_url\": \"{}\",\n  \"chunks_sha256\": \"{}\",\n  \"chunks_size\": {}{}\n}}\n",
      downloadUrl, testing::sha256Hex(archiveBytes), archiveBytes.size(), chunksUrl, testing::sha256Hex(indexBytes),
      indexBytes.size(), optional);
}

TEST_F(PackE2E, WritesTheArchiveOfTheFolderAndItsManifest) {
  // The notes hold Cyrillic letters, quotes and a line break on purpose: the letters must reach
  // the manifest as they are, while the quotes and the break must be escaped or the JSON would not
  // parse.
  const ProcessResult r = pack(
      {"--channel", "beta", "--platform", "win64", "--min-version", "1.0", "--notes",
       "\u0418\u0441\u043f\u0440\u0430\u0432\u043b\u0435\u043d\u043e: \"\u043a\u0430\u0432\u044b\u0447\u043a\u0438\"\n"
       "\u0438 \u0441\u0442\u0440\u043e\u043a\u0438"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The full list, so a temporary file left behind would fail the test as well as a missing one.
  EXPECT_EQ(testing::listDir(out),
            (std::vector<std::string>{"KALDO-2.0.1.chunks", "KALDO-2.0.1.zip", "latest.json"}));
  const std::string bytes = testing::readText(archive());
  const std::string index = testing::readText(chunks());
  // The number of chunks depends on how the files are cut, so it is taken from the index itself
  // and not written down here. The printed line must agree with it.
  auto decoded = delta::decodeChunkIndex(index);
  ASSERT_TRUE(decoded) << decoded.error().message();
  std::size_t chunkCount = 0;
  for (const auto& e : decoded->entries) chunkCount += e.chunks.size();
  EXPECT_EQ(r.out, fmt::format("kaldo-release: wrote {} ({} bytes, sha256 {})\nkaldo-release: wrote {} ({} bytes, "
                               "sha256 {}; {} chunks)\nkaldo-release: wrote {}\n",
                               archive(), bytes.size(), testing::sha256Hex(bytes), chunks(), index.size(),
                               testing::sha256Hex(index), chunkCount, manifest()));
  EXPECT_EQ(testing::readText(manifest()),
            expectedManifest(bytes, index, "KALDO-2.0.1.zip",
                             ",\n  \"channel\": \"beta\",\n  \"platform\": \"win64\",\n  \"min_version\": \"1.0\",\n"
                             "  \"release_notes\": \"\u0418\u0441\u043f\u0440\u0430\u0432\u043b\u0435\u043d\u043e: "
                             "\\\"\u043a\u0430\u0432\u044b\u0447\u043a\u0438\\\"\\n\u0438 "
                             "\u0441\u0442\u0440\u043e\u043a\u0438\""));

  // The updater reads the manifest and extracts exactly the release.
  auto read = fetchManifest(testing::fileUrl(manifest()), std::chrono::seconds(10));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Version, "2.0.1");
  EXPECT_EQ(read->SHA256, testing::sha256Hex(bytes));
  EXPECT_EQ(read->SizeBytes, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(read->Channel, "beta");
  // The manifest holds the bare name KALDO-2.0.1.zip; taken against the manifest's own URL it has
  // to lead to the archive beside it.
  EXPECT_EQ(resolveDownloadURL(testing::fileUrl(manifest()), *read), testing::fileUrl(archive()));
  const std::string staging = box.mkdir({"staging"});
  testing::RecordingLogger log;
  auto extracted = unzip(archive(), staging, log);
  ASSERT_TRUE(extracted) << extracted.error().message();
  // Checks the other direction: what comes out of the archive is the release, with nothing added
  // or lost.
  modes_test::expectSameTree(testing::readTree(staging), exampleRelease());
}

TEST_F(PackE2E, OptionsInEitherFormAndOnlyTheFieldsGiven) {
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::string downloadUrl;
    // The text expected after chunks_size. It is empty for "--channel=" and "--notes" with an
    // empty value too: a field given as empty is left out of the manifest, not written as "".
    std::string optional;
    // Has a default so that only the rows that pass --chunks-url need to name it.
    std::string chunksUrl = "KALDO-2.0.1.chunks";
  } cases[] = {
      {"required options only", {"pack", "--from", from, "--version", "2.0.1", "--out", out}, "KALDO-2.0.1.zip", ""},
      {"with equals signs and one dash",
       {"pack", "--from=" + from, "-version=2.0.1", "--out=" + out, "--platform=win64"},
       "KALDO-2.0.1.zip",
       ",\n  \"platform\": \"win64\""},
      {"absolute download and chunk URLs",
       {"pack", "--download-url", "https://cdn.example.com/kaldo/KALDO-2.0.1.zip", "--from", from, "--version", "2.0.1",
        "--out", out, "--chunks-url", "https://cdn.example.com/kaldo/KALDO-2.0.1.chunks"},
       "https://cdn.example.com/kaldo/KALDO-2.0.1.zip",
       "",
       "https://cdn.example.com/kaldo/KALDO-2.0.1.chunks"},
      {"relative URLs and empty optional fields",
       {"pack", "--from", from, "--version", "2.0.1", "--out", out, "--download-url=win64/KALDO-2.0.1.zip",
        "--chunks-url=win64/KALDO-2.0.1.chunks", "--channel=", "--notes", ""},
       "win64/KALDO-2.0.1.zip",
       "",
       "win64/KALDO-2.0.1.chunks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removed before each run, or the files of the row before could pass for those of this one.
    ASSERT_TRUE(platform::removeTree(out));
    const ProcessResult r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The archive and the index are read from `out` even where the URLs point to another server or
    // a subfolder: these options change what the manifest says, not where the files are written.
    EXPECT_EQ(testing::readText(manifest()), expectedManifest(testing::readText(archive()), testing::readText(chunks()),
                                                              c.downloadUrl, c.optional, c.chunksUrl));
  }
}

TEST_F(PackE2E, PackingAgainReplacesBothFilesAndLeavesOthers) {
  // Two of these must be replaced, the manifest and the archive of the same version. The archive
  // of the earlier version must survive, since a client may still be downloading it.
  testing::makeTree(out, {{"KALDO-1.0.zip", "the release before"}, {"latest.json", "{}"}, {"KALDO-2.0.1.zip", "old"}});
  const ProcessResult r = pack();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::listDir(out), (std::vector<std::string>{"KALDO-1.0.zip", "KALDO-2.0.1.chunks", "KALDO-2.0.1.zip",
                                                             "latest.json"}));
  EXPECT_EQ(testing::readText(paths::join({out, "KALDO-1.0.zip"})), "the release before");
  // Also proves that the archive was replaced: had the three bytes "old" stayed, their size and
  // digest would not match what the manifest says.
  EXPECT_EQ(testing::readText(manifest()),
            expectedManifest(testing::readText(archive()), testing::readText(chunks()), "KALDO-2.0.1.zip"));
}

#ifndef _WIN32
// The release may not hold links, but where the files go may be one.
TEST_F(PackE2E, AnOutputFolderThatIsALinkIsWrittenThrough) {
  // Listed through its real path further down, which shows that the files went into the link's
  // target and the link was not replaced by a folder.
  const std::string real = box.mkdir({"site", "win64"});
  std::error_code ec;
  std::filesystem::create_directory_symlink(real, out, ec);
  ASSERT_FALSE(ec) << ec.message();
  const ProcessResult r = pack();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::listDir(real), (std::vector<std::string>{"KALDO-2.0.1.chunks", "KALDO-2.0.1.zip", "latest.json"}));
}
#endif

// A folder that the updater would refuse to install, or options that name
// no safe place: exit status 1, one line, and nothing in the output folder.
TEST_F(PackE2E, RefusesWhatTheUpdaterWouldRefuseAndWritesNothing) {
  const std::string kaldo = paths::join({from, "KALDO.exe"});
  const std::string updater = paths::join({from, "Updater.exe"});
  const std::string file = paths::join({from, "empty.txt"});
  // Each row spoils a good release, or an option, in one way, so that the expected line can have
  // one cause. The two size rows stop one byte short of the limit: kMiB - 1 is 1048575 and kMiB /
  // 2 - 1 is 524287. The rows about the output folder show that it may be neither the release
  // folder nor below it, where a later run would pack its own earlier output.
  const struct {
    const char* label;
    // Runs on a freshly made release, just before the program. An ASSERT inside it leaves only
    // this function: the failure is recorded, but the row still goes on to run pack.
    std::function<void()> prepare;
    std::vector<std::string> args;  // after "pack"; empty: the usual three options
    // Without the "kaldo-release: " before it and the line end after it, which the comparison
    // adds.
    std::string error;
  } cases[] = {
      {"no KALDO.exe",
       [&] { ASSERT_TRUE(platform::removeTree(kaldo)); },
       {},
       "the release folder has no KALDO.exe at its top level"},
      {"KALDO.exe only in a subfolder",
       [&] {
         // Copied before the original is removed, since the copy is read from it. The file is
         // therefore a valid one in the wrong place, and a search below the top level would
         // wrongly accept it.
         testing::makeTree(from, {{"bin/KALDO.exe", testing::readText(kaldo)}});
         ASSERT_TRUE(platform::removeTree(kaldo));
       },
       {},
       "the release folder has no KALDO.exe at its top level"},
      {"KALDO.exe below the minimum",
       [&] { testing::writeText(kaldo, std::string(kMiB - 1, 'k')); },
       {},
       "KALDO.exe is 1048575 bytes, below the updater's minimum of 1048576 bytes (1.00 MB): the updater would refuse "
       "the release as a broken build"},
      {"KALDO.exe is a folder",
       [&] {
         // The file has to go first: a folder cannot be made under a name that is taken.
         ASSERT_TRUE(platform::removeTree(kaldo));
         testing::makeTree(from, {{"KALDO.exe/", ""}});
       },
       {},
       "KALDO.exe in the release folder is not a file"},
      {"Updater.exe below the minimum",
       [&] { testing::writeText(updater, std::string(kMiB / 2 - 1, 'u')); },
       {},
       "Updater.exe is 524287 bytes, below the updater's minimum of 524288 bytes (0.50 MB): the updater would "
       "refuse the release as a broken build"},
      {"an empty version", [] {}, {"--from", from, "--version=", "--out", out}, "the version is empty"},
      {"a version with a folder in it",
       [] {},
       {"--from", from, "--version", "2.0/../../x", "--out", out},
       "the version \"2.0/../../x\" would make an unsafe archive name: only letters, digits, \".\", \"-\", \"_\" and "
       "\"+\" may be used"},
      {"a version with a blank",
       [] {},
       {"--from", from, "--version", "2.0 beta", "--out", out},
       "the version \"2.0 beta\" would make an unsafe archive name: only letters, digits, \".\", \"-\", \"_\" and "
       "\"+\" may be used"},
      {"a Cyrillic version",
       [] {},
       {"--from", from, "--version", "\u0432\u0435\u0441\u043d\u0430", "--out", out},
       "the version \"\u0432\u0435\u0441\u043d\u0430\" would make an unsafe archive name: only letters, digits, "
       "\".\", \"-\", \"_\" and \"+\" may be used"},
      {"a release folder that is not there",
       [] {},
       {"--from", box.path({"nowhere"}), "--version", "2.0.1", "--out", out},
       "the release folder " + box.path({"nowhere"}) + " does not exist"},
      {"a release folder that is a file",
       [] {},
       {"--from", file, "--version", "2.0.1", "--out", out},
       "the release folder " + file + " is not a folder"},
      {"an empty release folder option",
       [] {},
       {"--from=", "--version", "2.0.1", "--out", out},
       "--from names no folder"},
      {"an empty output folder option",
       [] {},
       {"--from", from, "--version", "2.0.1", "--out="},
       "--out names no folder"},
      {"the output folder inside the release",
       [] {},
       {"--from", from, "--version", "2.0.1", "--out", paths::join({from, "published"})},
       "the output folder " + paths::join({from, "published"}) + " lies inside the release folder " + from},
      {"the output folder is the release",
       [] {},
       {"--from", from, "--version", "2.0.1", "--out", from},
       "the output folder " + from + " lies inside the release folder " + from},
      {"the output folder is a file",
       [&] { testing::writeText(out, "a file"); },
       {},
       "the output folder " + out + " is not a folder"},
#ifndef _WIN32
      // Names that Windows cannot make at all come only from other systems.
      {"a device name",
       [&] {
         // Windows takes NUL for the device whatever extension follows and in whichever folder, so
         // "nul.txt" is as bad as "nul".
         testing::makeTree(from, {{"docs/nul.txt", "x"}});
       },
       {},
       "the updater refuses the name \"docs/nul.txt\": Windows cannot hold it as written (a device name, an element "
       "ending in a dot or a blank, or a \":\")"},
      {"a folder ending in a dot",
       [&] {
         testing::makeTree(from, {{"plugins./", ""}});
       },
       {},
       "the updater refuses the name \"plugins.\": Windows cannot hold it as written (a device name, an element "
       "ending in a dot or a blank, or a \":\")"},
      {"a colon",
       [&] {
         // On NTFS this would not be a file of its own but a second stream inside KALDO.exe.
         testing::makeTree(from, {{"KALDO.exe:stream", "x"}});
       },
       {},
       "the updater refuses the name \"KALDO.exe:stream\": Windows cannot hold it as written (a device name, an "
       "element ending in a dot or a blank, or a \":\")"},
      {"a backslash",
       [&] {
         // On this system it is one file at the top level whose name holds a backslash; on Windows
         // the same name would mean evil.dll in a folder bin. The message shows the backslash
         // doubled because the name is quoted.
         testing::makeTree(from, {{"bin\\evil.dll", "x"}});
       },
       {},
       "the name \"bin\\\\evil.dll\" holds a backslash, which the updater takes for a folder separator"},
      {"a question mark",
       [&] {
         testing::makeTree(from, {{"docs/why?.txt", "x"}});
       },
       {},
       "the name \"docs/why?.txt\" holds \"?\", which Windows does not allow in a name"},
      {"a name that is not UTF-8",
       [&] {
         // The byte 0xE9 opens a three-byte sequence in UTF-8, and the dot after it cannot
         // continue one. In the message it appears as the four characters \xe9, not as the raw
         // byte.
         testing::makeTree(from, {{"docs/caf\xe9.txt", "x"}});
       },
       {},
       "the name \"docs/caf\\xe9.txt\" is not UTF-8"},
      {"a symbolic link",
       [&] {
         std::error_code ec;
         // The link leads to a good file inside the same release, so being a link is the only
         // thing wrong with it.
         std::filesystem::create_symlink(kaldo, paths::join({from, "plugins", "a", "KALDO.lnk"}), ec);
         ASSERT_FALSE(ec) << ec.message();
       },
       {},
       "\"plugins/a/KALDO.lnk\" is a symbolic link or junction, which a release cannot hold"},
      {"a linked release folder",
       [&] {
         std::error_code ec;
         // Points at the good release, which would be packed if the link were followed. Made
         // outside `from`, it has to be cleared separately before each row.
         std::filesystem::create_directory_symlink(from, box.path({"linked"}), ec);
         ASSERT_FALSE(ec) << ec.message();
       },
       {"--from", box.path({"linked"}), "--version", "2.0.1", "--out", out},
       "the release folder " + box.path({"linked"}) + " is a symbolic link or junction; name the folder itself"},
      {"a named pipe",
       [&] {
         // Opening a pipe that has no writer blocks, so it has to be refused by its kind before
         // anything tries to read it; otherwise this row would hang.
         ASSERT_EQ(::mkfifo(paths::join({from, "docs", "pipe"}).c_str(), 0644), 0);
       },
       {},
       "\"docs/pipe\" is neither a file nor a folder"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Everything a row may have left is cleared, so the rows do not depend on their order.
    ASSERT_TRUE(platform::removeTree(from));
    ASSERT_TRUE(platform::removeTree(out));
    ASSERT_TRUE(platform::removeTree(box.path({"linked"})));
    testing::makeTree(from, exampleRelease());
    c.prepare();
    // Asked after prepare, because one row puts a file where the output folder should go. There
    // the check below is that the file is untouched; in the other rows it is that nothing was
    // made.
    const bool outWasThere = platform::pathExists(out);
    std::vector<std::string> args = {"pack"};
    // A row's own arguments replace all three usual options and are not added to them, so that a
    // row can give one of them empty or pointing elsewhere.
    if (c.args.empty()) {
      args.insert(args.end(), {"--from", from, "--version", "2.0.1", "--out", out});
    } else {
      args.insert(args.end(), c.args.begin(), c.args.end());
    }
    const ProcessResult r = run(args);
    EXPECT_EQ(r.status, 1);
    // Equality with the whole of standard error, so a second line or a usage text after the reason
    // would fail.
    EXPECT_EQ(r.err, "kaldo-release: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
    if (outWasThere) {
      EXPECT_EQ(testing::readText(out), "a file");
    } else {
      EXPECT_FALSE(platform::pathExists(out));
    }
    // For the row whose output folder lies inside the release: the refusal has to come before that
    // folder is made.
    EXPECT_FALSE(platform::pathExists(paths::join({from, "published"})));
  }
}

// A link to a folder, a junction on Windows (under Wine, a link that Wine
// shows as one).
TEST_F(PackE2E, RefusesALinkToAFolderInTheRelease) {
  const std::string link = paths::join({from, "plugins", "linked"});
  // The target is a folder of the release itself. Followed, the link would pack the contents of
  // docs a second time under plugins/linked.
  testing::makeFolderLink(paths::join({from, "docs"}), link);
  const ProcessResult r = pack();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kaldo-release: \"plugins/linked\" is a symbolic link or junction, which a release cannot hold\n");
  EXPECT_FALSE(platform::pathExists(out));
}

// Only the updater writes the record of an installed release: a release
// folder with an entry of that name at its top, of any kind and in any
// letter case (Windows takes every spelling for the record), is refused by
// that name before the walk would refuse a link for being one. Deeper down
// the name is an ordinary file, packed like any other.
TEST_F(PackE2E, RefusesTheUpdatersRecordAtTheTopOfAnyKind) {
  // The targets of the two link rows lie outside the release folders, so that the checks after the
  // loop can show that pack changed nothing through a link.
  const std::string elsewhere = box.path({"elsewhere.json"});
  testing::writeText(elsewhere, R"({"version":"9.0"})");
  const std::string folder = box.mkdir({"folder"});
  const struct {
    const char* label;
    std::string name;
    // Gets the full path of the entry to make. The file and folder rows, the links and the other
    // spelling must all end in the same message, apart from the name, which is shown as it is
    // spelled on disk.
    std::function<void(const std::string& path)> make;
  } cases[] = {
      {"a file", ".kaldo-release", [](const std::string& path) { testing::writeText(path, R"({"version":"9.0"})"); }},
      {"an empty folder", ".kaldo-release",
       [](const std::string& path) { ASSERT_TRUE(platform::createDirectories(path)); }},
      {"a folder that holds a file", ".kaldo-release",
       [](const std::string& path) { testing::makeTree(path, {{"notes.txt", "x"}}); }},
      {"a link to a file", ".kaldo-release", [&](const std::string& path) { testing::makeFileLink(elsewhere, path); }},
      {"a link to a folder", ".kaldo-release",
       [&](const std::string& path) { testing::makeFolderLink(folder, path); }},
      {"another letter case", ".Kaldo-RELEASE",
       [](const std::string& path) { testing::writeText(path, R"({"version":"9.0"})"); }},
  };
  // Counted by index because the number also names the row's release folder.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    // Wine shows a Unix link to a file as the file itself.
    if (std::string_view(c.label) == "a link to a file" && testing::underWine()) continue;
    // A fresh folder each time: Wine cannot remove a Unix link to a folder.
    const std::string release = box.path({fmt::format("release-{}", i)});
    testing::makeTree(release, exampleRelease());
    c.make(paths::join({release, c.name}));
    const ProcessResult r = run({"pack", "--from", release, "--version", "2.0.1", "--out", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kaldo-release: the release folder holds " + c.name +
                         ", the updater's record of an installed release: an installation from it would name a "
                         "release it may not be; remove it\n");
    EXPECT_EQ(r.out, "");
    // All rows share one output folder, and none of them may make it.
    EXPECT_FALSE(platform::pathExists(out));
  }
  EXPECT_EQ(testing::readText(elsewhere), R"({"version":"9.0"})");
  EXPECT_TRUE(testing::listDir(folder).empty());

  // `from` still holds the plain example release, since the rows above worked in folders of their
  // own. The name is now one level down, and the same program must accept it.
  testing::makeTree(from, {{"docs/.kaldo-release", "notes"}});
  const ProcessResult r = pack();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string staging = box.mkdir({"staging"});
  testing::RecordingLogger log;
  auto extracted = unzip(archive(), staging, log);
  ASSERT_TRUE(extracted) << extracted.error().message();
  Tree all = exampleRelease();
  // Added at the end of the list, hence the sorting before the comparison.
  all.push_back({"docs/.kaldo-release", "notes"});
  modes_test::expectSameTree(testing::readTree(staging), testing::sorted(all));
}

// The manifest's download_url as the updater will resolve it from where the
// manifest is served, which --out mirrors: beside the manifest in the
// server's layout, and a warning where the archive's name alone would lead
// elsewhere.
TEST_F(PackE2E, TheDownloadUrlLeadsToTheArchiveBesideTheManifest) {
  // In the rows without --download-url, one or two folders below "releases" get a download_url
  // built from the path and a note that says so. None or three get the bare archive name and a
  // warning with the value to give instead. Without "releases" in the path the bare name is right
  // as it is, and a URL given by hand is taken without comment.
  const struct {
    const char* name;
    std::vector<std::string> out;  // below the sandbox
    std::vector<std::string> extra;
    std::string downloadUrl;
    // Expected together with an empty `warning`, or the other way round: no row has both.
    std::string note;     // on standard output, after the files written
    std::string warning;  // on standard error
  } cases[] = {
      {"the server's layout", {"site", "releases", "win64"}, {}, "releases/win64/KALDO-2.0.1.zip",
       "kaldo-release: download_url is releases/win64/KALDO-2.0.1.zip: the updater takes it against what precedes "
       "/releases/ in the manifest's URL, so it leads to the archive beside latest.json\n",
       ""},
      {"with a channel", {"site", "releases", "win64", "beta"}, {}, "releases/win64/beta/KALDO-2.0.1.zip",
       "kaldo-release: download_url is releases/win64/beta/KALDO-2.0.1.zip: the updater takes it against what "
       "precedes /releases/ in the manifest's URL, so it leads to the archive beside latest.json\n",
       ""},
      {"releases alone", {"site", "releases"}, {}, "KALDO-2.0.1.zip", "",
       "kaldo-release: warning: the archive's name alone would lead the updater to what precedes /releases/ in the "
       "manifest's URL, not to the archive beside latest.json: give --download-url releases/KALDO-2.0.1.zip (or an "
       "absolute URL)\n"},
      {"deeper below releases", {"site", "releases", "win64", "beta", "2"}, {}, "KALDO-2.0.1.zip", "",
       "kaldo-release: warning: the archive's name alone would lead the updater to what precedes /releases/ in the "
       "manifest's URL, not to the archive beside latest.json: give --download-url releases/win64/beta/2/"
       "KALDO-2.0.1.zip (or an absolute URL)\n"},
      {"no releases in the path", {"site", "out"}, {}, "KALDO-2.0.1.zip", "", ""},
      {"the vendor's own", {"site", "releases", "win64"}, {"--download-url", "https://cdn.example.com/k.zip"},
       "https://cdn.example.com/k.zip", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Joined from its elements and not created here, so pack has to make the missing levels
    // itself.
    std::string folder = box.root();
    for (const std::string& element : c.out) folder = paths::join({folder, element});
    std::vector<std::string> args = {"pack", "--from", from, "--version", "2.0.1", "--out", folder};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.warning);
    // Compared from the last written file onwards. With an empty note this also shows that nothing
    // follows that line.
    EXPECT_TRUE(r.out.ends_with("latest.json\n" + c.note)) << r.out;
    const std::string manifest = testing::readText(paths::join({folder, "latest.json"}));
    // Looks for this one field; the whole manifest is compared in other tests.
    EXPECT_NE(manifest.find("\"download_url\": \"" + c.downloadUrl + "\""), std::string::npos) << manifest;
  }
}

// A release without Updater.exe installs, but an installation made from it
// has nothing to update itself with.
TEST_F(PackE2E, WarnsAboutAReleaseWithoutTheUpdater) {
  ASSERT_TRUE(platform::removeTree(paths::join({from, "Updater.exe"})));
  const ProcessResult r = pack();
  ASSERT_EQ(r.status, 0) << r.err;
  // The warning is all that may stand on standard error, and the status above stays 0: a missing
  // Updater.exe is reported, not refused.
  EXPECT_EQ(r.err,
            "kaldo-release: warning: the release has no Updater.exe: an installation made from it by bootstrap mode "
            "has no updater to update itself with\n");
}

// What the updater's backup leaves out is packed, with a warning for each
// outermost service folder and each service file outside them.
TEST_F(PackE2E, WarnsAboutServiceFoldersAndFilesAndPacksThem) {
  // Nine entries that must give five warnings. What lies in .git, _app_data and node_modules is
  // covered by its folder's warning, including the folder _app_data/logs and the log file in it.
  // "cache.PYC" shows that letter case does not matter, node_modules that depth does not, and
  // "plugins/trace.log" that a service file outside such folders is named by itself.
  const Tree service = {
      {".git/", ""},
      {".git/HEAD", "ref"},
      {"_app_data/", ""},
      {"_app_data/logs/", ""},
      {"_app_data/logs/a.log", "log"},
      {"cache.PYC", "pyc"},
      {"plugins/a/node_modules/", ""},
      {"plugins/a/node_modules/x.js", "x"},
      {"plugins/trace.log", "trace"},
  };
  testing::makeTree(from, service);
  const ProcessResult r = pack();
  ASSERT_EQ(r.status, 0) << r.err;
  const auto warning = [](const std::string& name, const char* kind) {
    return fmt::format(
        "kaldo-release: warning: {} is a service {}: the updater's backup never holds it, so a rollback cannot bring "
        "back what it replaces",
        name, kind);
  };
  // In byte order of the names, whatever order the disk lists them in: "." comes before "_", and
  // both before the small letters.
  EXPECT_EQ(testing::splitLines(r.err),
            (std::vector<std::string>{warning(".git/", "folder"), warning("_app_data/", "folder"),
                                      warning("cache.PYC", "file"), warning("plugins/a/node_modules/", "folder"),
                                      warning("plugins/trace.log", "file")}));
  const std::string staging = box.mkdir({"staging"});
  testing::RecordingLogger log;
  ASSERT_TRUE(unzip(archive(), staging, log));
  // The warnings take nothing out of the archive: all nine entries must come out again, the
  // empty-looking folders among them.
  Tree all = exampleRelease();
  all.insert(all.end(), service.begin(), service.end());
  modes_test::expectSameTree(testing::readTree(staging), testing::sorted(all));
}

TEST_F(PackE2E, UsageErrorsShowTheUsageAndWriteNothing) {
  // The general usage, expected for the program's own help and after a missing or unknown command.
  // It is written out in full, so a new or reworded command has to be changed here too.
  const std::string commands =
      "usage: kaldo-release <command> [options]\n\ncommands:\n"
      "  keygen  a new signing key pair: the private key to a file, the public key printed\n"
      "  pubkey  the public key of a private key file, printed as keygen prints it\n"
      "  pack    the release archive and its manifest (latest.json, signed with --sign) from a release folder\n"
      "  verify  a published release: the archive's size, digest, extraction and chunk index; with --key both "
      "signatures\n"
      "  plan    what an update of an installed folder to a release downloads by its chunk index\n"
      "\n\"kaldo-release <command> -h\" shows the options of a command.\n";
  const std::string packUsage = release_test::packUsageText();
  const struct {
    const char* label;
    std::vector<std::string> args;
    // 2 for a command line that cannot be understood, apart from the 1 that pack gives for a
    // release or a value it refuses. Help that was asked for is a success, 0.
    int status;
    // Help goes to standard output and leaves standard error empty; a usage error does the
    // reverse. A script that captures the output thus does not take an error's usage text for a
    // result.
    std::string out;
    // The reason first, then the usage of the command, or of the program where no command was
    // recognised. Options are named with one dash in the parser's messages, even when they were
    // typed with two.
    std::string err;
  } cases[] = {
      {"no command", {}, 2, "", "kaldo-release: no command given\n" + commands},
      {"an unknown command",
       {"publish", "--from", from},
       2,
       "",
       "kaldo-release: unknown command \"publish\"\n" + commands},
      {"the program's help", {"--help"}, 0, commands, ""},
      {"the command's help", {"pack", "-h"}, 0, packUsage, ""},
      {"no options", {"pack"}, 2, "", "kaldo-release: pack needs --from, --version, --out\n" + packUsage},
      {"no output folder",
       {"pack", "--from", from, "--version", "2.0.1"},
       2,
       "",
       "kaldo-release: pack needs --out\n" + packUsage},
      {"an unknown option",
       {"pack", "--from", from, "--version", "2.0.1", "--out", out, "--signature", "key.pem"},
       2,
       "",
       "kaldo-release: flag provided but not defined: -signature\n" + packUsage},
      {"an option without its value",
       {"pack", "--from", from, "--version", "2.0.1", "--out"},
       2,
       "",
       "kaldo-release: flag needs an argument: -out\n" + packUsage},
      {"an argument that is no option",
       {"pack", "--from", from, "--version", "2.0.1", "--out", out, "extra"},
       2,
       "",
       "kaldo-release: unexpected argument \"extra\"\n" + packUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Not cleared between rows, because no row may create it. Several rows give complete and valid
    // pack options besides the mistake, so this shows that the whole command line is checked
    // before any work begins.
    EXPECT_FALSE(platform::pathExists(out));
  }
}

}  // namespace
}  // namespace updater
