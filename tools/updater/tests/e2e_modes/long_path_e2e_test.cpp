#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/long_path.h"
#include "support/mode_fixture.h"
#include "support/release_support.h"

// Every mode on an install folder whose path is longer than MAX_PATH (260
// characters), ten nested Cyrillic names deep. The folders are resolved to
// what they are before anything is written, and under Wine the system's own
// resolution refuses a name that long whatever the buffer it is given.
namespace updater::modes_test {
namespace {

using testing::readTree;

class LongPathE2E : public ModeE2E {
 protected:
  void SetUp() override {
    for (int level = 1; level <= 10; ++level) {
      relative = paths::join({relative, fmt::format("Вложенная папка уровня {:02}", level)});
    }
    dir = paths::join({box.root(), relative});
    own = longPath(dir);
    ASSERT_TRUE(platform::createDirectories(own)) << dir;
    // Counted as Windows counts: UTF-16 units, not UTF-8 bytes.
    ASSERT_GT(utf8ToUtf16(dir).size(), 260u) << dir;
  }

  void prepareInstall() {
    testing::makeTree(own, oldInstallTree());
    (void)platform::makeExecutable(paths::join({own, "KALDO.exe"}));
    testing::writeText(package, releaseArchive(newRelease()));
  }

  std::vector<std::string> applyArgs(const std::string& installDir) const {
    return {"--install-dir", installDir, "--package", package, "--wait-pid", "0", "--restart=false"};
  }

  std::string relative;  // the long folder, relative to the sandbox
  std::string dir;       // the same, absolute
  std::string own;       // the same in the form the test's own file calls take past MAX_PATH
};

// The folder as typed, through a link whose own path is short, and relative
// to the current directory: each resolves to the same long folder.
TEST_F(LongPathE2E, ApplyUpdatesTheFolderHoweverItIsNamed) {
  const std::string link = box.path({"ссылка"});
  testing::makeFolderLink(dir, link);
  const struct {
    const char* name;
    std::string installDir;
  } cases[] = {
      {"absolute", dir},
      {"through a folder link", link},
      {"relative to the current directory", relative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::removeTree(own));
    ASSERT_TRUE(platform::createDirectories(own));
    prepareInstall();
    const Tree before = readTree(own);

    const ProcessResult r = run(applyArgs(c.installDir));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectSameTree(readTree(own), treeAfterApply(before, newRelease()));
  }
  // One backup per run, each of the whole former install.
  const auto made = backups();
  ASSERT_EQ(made.size(), 3u);
  for (const auto& name : made) {
    SCOPED_TRACE(name);
    expectSameTree(readTree(paths::join({backupRoot(), name})), withoutServiceEntries(oldInstallTree()));
  }
}

TEST_F(LongPathE2E, RestoreBringsBackTheBackup) {
  prepareInstall();
  const ProcessResult updated = run(applyArgs(dir));
  ASSERT_EQ(updated.status, 0) << updated.out << updated.err;
  const auto made = backups();
  ASSERT_EQ(made.size(), 1u);
  const std::string backupDir = paths::join({backupRoot(), made[0]});

  const ProcessResult r = run({"--mode", "restore", "--install-dir", dir, "--backup-dir", backupDir, "--wait-pid", "0",
                               "--restart=false"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectSameTree(readTree(own), oldInstallTree());
  EXPECT_TRUE(testing::contains(
      messages(r), "Restore completed successfully — install dir now matches backup " + backupDir))
      << r.out;
}

TEST_F(LongPathE2E, BootstrapUpdatesTheInstallation) {
  const Tree before = oldInstallTree();
  testing::makeTree(own, before);
  const std::string server = box.mkdir({"server"});
  const std::string archive = releaseArchive(testing::exampleRelease(), true);
  testing::writeText(paths::join({server, "KALDO-1.1.zip"}), archive);
  testing::writeText(paths::join({server, "latest.json"}),
                     fmt::format(R"({{"version":"1.1","download_url":"KALDO-1.1.zip","sha256":"{}","size_bytes":{}}})",
                                 testing::sha256Hex(archive), archive.size()));

  const ProcessResult r = run({"--install-dir", dir, "--manifest-url",
                               testing::fileUrl(paths::join({server, "latest.json"})), "--no-launch"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectSameTree(testing::withoutReleaseRecord(readTree(own)), treeAfterApply(before, testing::exampleRelease()));
  testing::expectReleaseRecord(own, "1.1", testing::sha256Hex(archive));
  ASSERT_EQ(backups().size(), 1u);
  expectSameTree(readTree(paths::join({backupRoot(), backups()[0]})), withoutServiceEntries(before));
}

// The updater started from inside the long folder copies itself to the
// temporary folder, and the copy updates the folder, itself included.
TEST_F(LongPathE2E, UpdaterInTheFolderRelocatesAndUpdates) {
  const std::string formerUpdater = testing::readText(testing::updaterExePath());
  Tree tree = oldInstallTree();
  tree.emplace_back("Updater.exe", formerUpdater);
  testing::makeTree(own, testing::sorted(tree));
  for (const char* exe : {"KALDO.exe", "Updater.exe"}) (void)platform::makeExecutable(paths::join({own, exe}));
  auto release = newRelease();
  const std::string newUpdater = formerUpdater + "version 1.1";
  release.push_back({"Updater.exe", newUpdater});
  testing::writeText(package, releaseArchive(release));
  const Tree before = readTree(own);

#ifdef _WIN32
  // CreateProcess refuses a program path longer than MAX_PATH (Wine's even
  // in its \\?\ form): the caller reaches the folder through a link whose
  // own path is short, and names the install folder so too.
  const std::string folder = box.path({"ссылка"});
  testing::makeFolderLink(dir, folder);
#else
  const std::string folder = dir;
#endif
  const ProcessResult r = testing::runUpdaterExeAt(box, paths::join({folder, "Updater.exe"}), applyArgs(folder));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  testing::expectInOrder(messages(r), {"=== SELF-COPY DETECTION ===", "Relocated: true",
                                       "Relocated updater completed successfully"});
  expectSameTree(readTree(own), treeAfterApply(before, release));
  EXPECT_EQ(testing::readText(paths::join({own, "Updater.exe"})), newUpdater);
}

}  // namespace
}  // namespace updater::modes_test
