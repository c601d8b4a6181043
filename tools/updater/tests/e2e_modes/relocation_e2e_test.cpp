#include <gtest/gtest.h>

#include "base/format.h"
#include "base/paths.h"
#include "support/mode_fixture.h"
#include "platform/file.h"

// The updater started from inside the install directory: it runs a copy of
// itself from the temporary folder and passes the copy's status on.
namespace updater::modes_test {
namespace {

using testing::contains;
using testing::expectInOrder;
using testing::linesStartingWith;
using testing::readTree;

class RelocationE2E : public ModeE2E {
 protected:
  // An install directory whose path has Cyrillic letters and blanks, with
  // the built updater in it as Updater.exe.
  void SetUp() override {
    dir = box.mkdir({"Программы KALDO", "инсталляция 1"});
    installedUpdater = paths::join({dir, "Updater.exe"});
    formerUpdater = testing::readText(testing::updaterExePath());
  }

  void prepareInstall(const std::vector<ReleaseFile>& release) {
    Tree tree = oldInstallTree();
    tree.emplace_back("Updater.exe", formerUpdater);
    testing::makeTree(dir, testing::sorted(tree));
    for (const char* exe : {"KALDO.exe", "Updater.exe"}) (void)platform::makeExecutable(paths::join({dir, exe}));
    testing::writeText(package, releaseArchive(release));
  }

  ProcessResult runInstalled(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--install-dir", dir, "--package", package, "--wait-pid", "0", "--restart=false"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::runUpdaterExeAt(box, installedUpdater, args);
  }

  std::vector<std::string> relocatedCopies() const {
    return linesStartingWith(testing::listDir(box.path({"temp"})), "kaldo_updater_relocated_");
  }

  std::string dir, installedUpdater, formerUpdater;
};

TEST_F(RelocationE2E, CopyInTheTemporaryFolderReplacesTheInstalledUpdater) {
  auto release = newRelease();
  const std::string newUpdater = formerUpdater + "version 1.1";
  release.push_back({"Updater.exe", newUpdater});
  prepareInstall(release);

  const ProcessResult r = runInstalled();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(testing::readText(installedUpdater), newUpdater);
  EXPECT_EQ(testing::readText(installedUpdater + ".old"), formerUpdater);

  const auto copies = relocatedCopies();
  ASSERT_EQ(copies.size(), 1u);
  const std::string target = paths::join({box.path({"temp"}), copies[0]});
  const auto lines = messages(r);
  expectInOrder(lines, {
                           "=== SELF-COPY DETECTION ===",
                           "Updater.exe running from install directory: " + installedUpdater,
                           "This will cause file lock. Relocating to temp directory...",
                           "Copying self to: " + target,
                           fmt::format("  Copied {} bytes successfully", formerUpdater.size()),
                           "Launching relocated updater: " + target,
                           "Arguments: [--install-dir " + dir + " --package " + package +
                               " --wait-pid 0 --restart=false --relocated]",
                           "Original updater waiting for relocated process to complete...",
                           // The copy's lines, on the same console.
                           "Relocated: true",
                           "Self-copy check: --relocated flag detected, running as relocated copy",
                           "  Swapped out: Updater.exe → Updater.exe.old",
                           "Updater finished successfully",
                           "Relocated updater completed successfully",
                       });
  EXPECT_EQ(lines.back(), "Relocated updater completed successfully");
  expectInOrder(notes(), {"SELF-COPY: running from install-dir — relocating to TEMP",
                          "SELF-COPY: relocated copy completed successfully, original exiting 0"});
}

TEST_F(RelocationE2E, StatusOfAFailedCopyComesBack) {
  prepareInstall(newRelease());
  const Tree before = readTree(dir);
  testing::writeText(package, "too small");
  const ProcessResult r = runInstalled();
  EXPECT_EQ(r.status, 1);
  const auto lines = messages(r);
  expectInOrder(lines, {"Relocated: true", "FATAL: package too small (0.00 MB), possibly corrupted or incomplete",
                        "Relocated updater exited with code 1"});
  EXPECT_EQ(lines.back(), "Relocated updater exited with code 1");
  EXPECT_TRUE(contains(notes(), "SELF-COPY: relocated copy exited with code 1"));
  expectSameTree(readTree(dir), before);
}

TEST_F(RelocationE2E, RelocatedGivenByHandRunsInPlace) {
  prepareInstall(newRelease());
  const Tree before = readTree(dir);
  const ProcessResult r = runInstalled({"--relocated"});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto lines = messages(r);
  EXPECT_TRUE(contains(lines, "Self-copy check: --relocated flag detected, running as relocated copy"));
  EXPECT_FALSE(contains(lines, "=== SELF-COPY DETECTION ==="));
  EXPECT_TRUE(relocatedCopies().empty());
  expectSameTree(readTree(dir), treeAfterApply(before, newRelease()));
}

}  // namespace
}  // namespace updater::modes_test
