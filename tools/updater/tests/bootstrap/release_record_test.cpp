// The record of the installed release as whatever may be at its path: what
// reading it finds, what the check under a release key makes of that, and
// what a run without a key leaves after it removes and writes the record.
#include "bootstrap/release_record.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "bootstrap/bootstrap.h"
#include "bootstrap/manifest.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "support/recording_logger.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace updater {
namespace {

using testing::RecordingLogger;
using testing::Sandbox;
using testing::Tree;

#ifdef _WIN32
constexpr std::string_view kIsALink = " is a symbolic link or junction, not a file";
#else
constexpr std::string_view kIsALink = " is a symbolic link, not a file";
#endif

struct RecordPlace {
  Sandbox box;
  const std::string install = box.mkdir({"install"});
  const std::string record = releaseRecordPath(install);
  // A valid record outside the installation, and a folder, for links.
  const std::string elsewhere = box.path({"elsewhere.json"});
  const std::string folder = box.mkdir({"folder"});

  RecordPlace() {
    testing::writeText(elsewhere, R"({"version":"1.0","platform":"win64","sha256":"aa"})");
    testing::writeText(paths::join({folder, "kept.txt"}), "kept");
  }
};

struct RecordCase {
  const char* label;
  std::function<void(RecordPlace&)> make;
  // Reading: the version found, "" for no record, or else the error: the
  // text after the record's path, or (ending in "…") its start.
  std::string version;
  std::string error;
  // Left at the path after a run without a key removed the record and
  // wrote its own: the case's own entry (a folder that holds something),
  // else the new record.
  bool left = false;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.label; }

const RecordCase kRecordCases[] = {
    {"missing", [](RecordPlace&) {}, "", ""},
    {"valid",
     [](RecordPlace& p) { testing::writeText(p.record, R"({"version":"1.0","platform":"win64","sha256":"ab"})"); },
     "1.0", ""},
    {"truncated JSON", [](RecordPlace& p) { testing::writeText(p.record, R"({"version":"1.0","platf)"); }, "",
     ": …"},
    {"empty", [](RecordPlace& p) { testing::writeText(p.record, ""); }, "", ": …"},
    {"too large",
     [](RecordPlace& p) {
       testing::writeText(p.record, R"({"version":"1.0")" + std::string(64 * 1024, ' ') + "}");
     },
     "", " is 65553 bytes, longer than 65536 bytes"},
    {"an empty folder", [](RecordPlace& p) { testing::makeTree(p.install, {{".kaldo-release/", ""}}); }, "",
     " is a folder, not a file"},
    {"a folder that holds a file",
     [](RecordPlace& p) { testing::makeTree(p.install, {{".kaldo-release/notes.txt", "mine"}}); }, "",
     " is a folder, not a file", true},
#ifndef _WIN32
    {"a FIFO", [](RecordPlace& p) { ASSERT_TRUE(testing::makeFifo(p.record)); }, "",
     " is a named pipe, a socket or a device, not a file"},
#endif
    {"a link to a valid record elsewhere",
     [](RecordPlace& p) {
       // Wine shows a Unix link to a file as the file itself, which no
       // Windows program can tell apart.
       if (testing::underWine()) GTEST_SKIP() << "Wine shows no link to a file";
       testing::makeFileLink(p.elsewhere, p.record);
     },
     "", std::string(kIsALink)},
    {"a link to a folder", [](RecordPlace& p) { testing::makeFolderLink(p.folder, p.record); }, "",
     std::string(kIsALink)},
};

class ReleaseRecordAt : public ::testing::TestWithParam<RecordCase> {
 protected:
  RecordPlace place;
  RecordingLogger log;
  platform::FileSystem& fs = platform::systemFileSystem();

  void SetUp() override { GetParam().make(place); }
  // The error's text as the case gives it, the record's path in front.
  void expectReadError(const std::string& message) const {
    const std::string& error = GetParam().error;
    if (error.ends_with("…")) {
      const std::string start = place.record + error.substr(0, error.size() - std::string_view("…").size());
      EXPECT_TRUE(message.starts_with(start)) << message;
      EXPECT_GT(message.size(), start.size()) << message;
    } else {
      EXPECT_EQ(message, place.record + error);
    }
  }
  bool logged(std::string_view start) const {
    for (const std::string& line : log.messages) {
      if (line.starts_with(start)) return true;
    }
    return false;
  }
  // What links lead to and what the folder of "a folder that holds a file"
  // holds stay as they were, whatever was done at the record's path.
  void expectOthersUntouched() const {
    EXPECT_EQ(testing::readText(place.elsewhere), R"({"version":"1.0","platform":"win64","sha256":"aa"})");
    EXPECT_EQ(testing::readTree(place.folder), (Tree{{"kept.txt", "kept"}}));
  }
};

TEST_P(ReleaseRecordAt, ReadsOnlyARegularFileOfTheRecordsForm) {
  const RecordCase& c = GetParam();
  auto read = readReleaseRecord(place.install, fs);
  if (c.error.empty()) {
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read ? (*read)->version : "", c.version);
  } else {
    ASSERT_FALSE(read) << "read " << (*read ? (*read)->version : "no record");
    expectReadError(read.error().message());
  }
  expectOthersUntouched();
}

// Under a release key a record that is there but cannot be read stops the
// run, since whoever broke it could otherwise put an older release back;
// an administrator's --allow-downgrade lets it through with a warning.
TEST_P(ReleaseRecordAt, UnderAKeyAnUnreadableRecordRefusesUnlessADowngradeIsAllowed) {
  const RecordCase& c = GetParam();
  UpdateManifest manifest;
  manifest.Version = "2.0";
  auto checked = checkSignedRelease(manifest, place.install, false, log, fs);
  if (c.error.empty()) {
    EXPECT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(logged("Installed release: 1.0"), c.version == "1.0");
  } else {
    ASSERT_FALSE(checked);
    const std::string& text = checked.error().message();
    const std::string start = "запись об установленной версии не читается (";
    const std::string end = "): нельзя проверить, не старше ли версия 2.0 установленной, — установка отменена (удалите " +
                            place.record + " или, если нужна именно эта версия, запустите программу с --allow-downgrade)";
    ASSERT_TRUE(text.starts_with(start) && text.ends_with(end)) << text;
    expectReadError(text.substr(start.size(), text.size() - start.size() - end.size()));

    log.messages.clear();
    auto allowed = checkSignedRelease(manifest, place.install, true, log, fs);
    EXPECT_TRUE(allowed) << allowed.error().message();
    EXPECT_TRUE(logged("WARNING: the installed release is unknown, its record cannot be read: " + place.record))
        << ::testing::PrintToString(log.messages);
  }
  expectOthersUntouched();
}

// What an installation does with the record: the one before removed (a link
// as itself), the new one written as a new file. Only a folder that holds
// something stays, and the record's write says so.
TEST_P(ReleaseRecordAt, AnInstallationReplacesWhatIsThereButAFolderThatHoldsSomething) {
  const RecordCase& c = GetParam();
  ASSERT_TRUE(removeReleaseRecord(place.install, fs));
  auto written = writeReleaseRecord(place.install, {"2.0", "win64", "cd"}, fs);
  // Wine cannot remove a Unix link to a folder as itself: it is left too.
  const bool wineLeavesTheLink = testing::underWine() && std::string_view(c.label) == "a link to a folder";
  if (c.left) {
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), place.record + " is a folder, not the record: it is left as it is");
    EXPECT_EQ(testing::readTree(place.install), (Tree{{".kaldo-release/", ""}, {".kaldo-release/notes.txt", "mine"}}));
  } else if (wineLeavesTheLink) {
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), place.record + " is a link, not the record: it is left as it is");
    EXPECT_EQ(testing::readTree(place.install), (Tree{{".kaldo-release", std::string(testing::kLinkEntry)}}));
  } else {
    ASSERT_TRUE(written) << written.error().message();
    auto read = readReleaseRecord(place.install, fs);
    ASSERT_TRUE(read && *read) << (read ? "no record" : read.error().message());
    EXPECT_EQ((*read)->version, "2.0");
    EXPECT_EQ(testing::listDir(place.install), (std::vector<std::string>{".kaldo-release"}));
  }
  expectOthersUntouched();
}

INSTANTIATE_TEST_SUITE_P(Records, ReleaseRecordAt, ::testing::ValuesIn(kRecordCases),
                         [](const auto& param) {
                           std::string name;
                           for (const char ch : std::string_view(param.param.label)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

// The record's write never goes through a link that appears at its path
// after the removal, not even one that leads nowhere yet.
TEST(ReleaseRecordWrite, NeverWritesThroughALink) {
  for (const bool toAFolder : {false, true}) {
    SCOPED_TRACE(toAFolder ? "a link to a folder" : "a link that leads nowhere");
    // Wine shows no Unix link that leads nowhere.
    if (!toAFolder && testing::underWine()) continue;
    RecordPlace place;
    const std::string target = place.box.path({"planted.txt"});
    if (toAFolder) {
      testing::makeFolderLink(place.folder, place.record);
    } else {
      testing::makeFileLink(target, place.record);
    }
    auto written = writeReleaseRecord(place.install, {"2.0", "win64", "cd"}, platform::systemFileSystem());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), place.record + " is a link, not the record: it is left as it is");
    EXPECT_FALSE(platform::pathExists(target));
    EXPECT_EQ(testing::readTree(place.folder), (Tree{{"kept.txt", "kept"}}));
  }
}

}  // namespace
}  // namespace updater
