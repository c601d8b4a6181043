/*
 * Starts the updater that lies in an install directory as a child process, then checks its exit
 * status, its log lines and the folder contents. SetUp fixes the paths, prepareInstall fills the
 * directory and packs the release, and only then can runInstalled start the program; a test that
 * spoils the package does so between the two. The original process and its relocated copy write to
 * the same captured output, so the order of the lines shows which of them waited for the other.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/paths.h"
#include "platform/file.h"
#include "support/mode_fixture.h"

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
    // The whole image is kept in memory because it serves as the installed file, as the expected
    // content of the .old file and as the base from which a differing new version is made.
    formerUpdater = testing::readText(testing::updaterExePath());
  }

  void prepareInstall(const std::vector<ReleaseFile>& release) {
    Tree tree = oldInstallTree();
    tree.emplace_back("Updater.exe", formerUpdater);
    testing::makeTree(dir, testing::sorted(tree));
    for (const char* exe : {"KALDO.exe", "Updater.exe"}) (void)platform::makeExecutable(paths::join({dir, exe}));
    testing::writeText(package, releaseArchive(release));
  }

  // The extra arguments go after the fixed ones, and --restart=false keeps the application from
  // being started. The first test expects the logged "Arguments:" line in exactly this order, so a
  // change here must be made there too.
  ProcessResult runInstalled(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--install-dir", dir, "--package", package, "--wait-pid", "0", "--restart=false"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::runUpdaterExeAt(box, installedUpdater, args);
  }

  // Returns bare file names, which a caller joins with the temp folder to get a path. The copy is
  // still there after the run, so the count tells whether a relocation took place: one after it,
  // none when --relocated was given.
  std::vector<std::string> relocatedCopies() const {
    return linesStartingWith(testing::listDir(box.path({"temp"})), "kaldo_updater_relocated_");
  }

  // The first two are paths, but formerUpdater is the file's content.
  std::string dir, installedUpdater, formerUpdater;
};

TEST_F(RelocationE2E, CopyInTheTemporaryFolderReplacesTheInstalledUpdater) {
  auto release = newRelease();
  // The added bytes make the two updaters differ in content and length, so the checks below can
  // tell which one lies under which name. The test never starts the new one.
  const std::string newUpdater = formerUpdater + "version 1.1";
  release.push_back({"Updater.exe", newUpdater});
  prepareInstall(release);

  const ProcessResult r = runInstalled();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(testing::readText(installedUpdater), newUpdater);
  EXPECT_EQ(testing::readText(installedUpdater + ".old"), formerUpdater);

  // The copy's full name is not known before the run, so it is read from the folder and then used
  // to build the expected lines.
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
  // An ordered match alone would allow further lines after the last expected one. This check shows
  // that the original process outlived its copy and had the final word.
  EXPECT_EQ(lines.back(), "Relocated updater completed successfully");
  expectInOrder(notes(), {"SELF-COPY: running from install-dir — relocating to TEMP",
                          "SELF-COPY: relocated copy completed successfully, original exiting 0"});
}

TEST_F(RelocationE2E, StatusOfAFailedCopyComesBack) {
  prepareInstall(newRelease());
  const Tree before = readTree(dir);
  // Overwritten after prepareInstall, which would otherwise write a good package again. The nine
  // bytes are far below a hundredth of a megabyte, hence the "0.00 MB" in the expected message,
  // which comes after "Relocated: true" and so from the copy.
  testing::writeText(package, "too small");
  const ProcessResult r = runInstalled();
  EXPECT_EQ(r.status, 1);
  const auto lines = messages(r);
  expectInOrder(lines, {"Relocated: true", "FATAL: package too small (0.00 MB), possibly corrupted or incomplete",
                        "Relocated updater exited with code 1"});
  EXPECT_EQ(lines.back(), "Relocated updater exited with code 1");
  EXPECT_TRUE(contains(notes(), "SELF-COPY: relocated copy exited with code 1"));
  // The whole tree is compared, so a leftover .old file or a half-replaced one would fail the test
  // as well.
  expectSameTree(readTree(dir), before);
}

// The flag is what tells a copy that it is one, so giving it by hand skips the copying even though
// the program lies in the install directory. The update must still go through from there.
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

// A caller in the install directory may name the package, the backup and
// the log relative to it, and the install directory as "."; the copy that
// runs from the temporary folder must act on the same places, not on what
// the same relative paths name below the temporary folder.
TEST_F(RelocationE2E, RelativePathsKeepNamingTheCallersPlaces) {
  const std::string parent = paths::dir(dir);
  const std::string realPackage = paths::join({parent, "pkgs", "update.zip"});
  // What the relative package path names when taken against the temporary folder.
  const std::string decoy = box.path({"pkgs", "update.zip"});
  // Taken from the install directory "Программы KALDO/инсталляция 1" this names "Программы
  // KALDO/pkgs/update.zip", the real package; taken from the sandbox's "temp" it names
  // "pkgs/update.zip" at the sandbox's root, the decoy.
  const std::string relPackage = paths::join({"..", "pkgs", "update.zip"});
  // The last row writes the flags with one dash and joins the values by "=", so a path inside such
  // an argument has to be made absolute too.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string backup, log;  // where the backup and the log must be; empty: not asked for
  } cases[] = {
      {"absolute install, relative package, backup and log",
       {"--install-dir", dir, "--package", relPackage, "--backup-dir", paths::join({"..", "backups", "b1"}),
        "--log=" + paths::join({"..", "logs", "run.log"})},
       paths::join({parent, "backups", "b1"}),
       paths::join({parent, "logs", "run.log"})},
      {"install directory \".\"", {"--install-dir", ".", "--package", relPackage}, "", ""},
      {"install directory \".\" after =", {"-install-dir=.", "-package=" + relPackage}, "", ""},
  };
  // Each case rebuilds the folders, since a run leaves the install updated; without that, the next
  // case would take its "before" tree from an install that already has the new release.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::removeTree(dir);
    (void)platform::removeTree(paths::join({parent, "backups"}));
    (void)platform::removeTree(paths::join({parent, "logs"}));
    (void)box.mkdir({"Программы KALDO", "инсталляция 1"});
    prepareInstall(newRelease());
    (void)box.mkdir({"Программы KALDO", "pkgs"});
    // prepareInstall writes to the fixture's own package path, which no case names here; its
    // content is copied to where the relative path leads.
    testing::writeText(realPackage, testing::readText(package));
    (void)box.mkdir({"pkgs"});
    // The decoy is a release archive in its own right, so a run that picked it could still end
    // with status 0. Its different KALDO.exe and the extra decoy.txt make the tree comparison fail
    // in that case.
    testing::writeText(decoy, releaseArchive({{"KALDO.exe", fakeAppImage() + "decoy"}, {"decoy.txt", "decoy"}}));
    const Tree before = readTree(dir);

    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--wait-pid", "0", "--restart=false"});
    // The last argument makes the install directory the child's current directory, which gives "."
    // and the ".." paths their meaning.
    const ProcessResult r = testing::runUpdaterExeAt(box, installedUpdater, args, {}, dir);
    ASSERT_EQ(r.status, 0) << r.out;
    expectSameTree(withoutSuffixes(readTree(dir), {}), treeAfterApply(before, newRelease()));
    const auto lines = messages(r);
    EXPECT_TRUE(contains(lines, "=== SELF-COPY DETECTION ===")) << r.out;
    // The copy was handed the absolute forms.
    const auto arguments = linesStartingWith(lines, "Arguments: ");
    ASSERT_EQ(arguments.size(), 1u) << r.out;
    EXPECT_NE(arguments[0].find(realPackage), std::string::npos) << arguments[0];
    EXPECT_EQ(arguments[0].find(" " + relPackage), std::string::npos) << arguments[0];
    if (!c.backup.empty()) {
      EXPECT_TRUE(platform::pathExists(paths::join({c.backup, "KALDO.exe"}))) << c.backup;
    }
    // The finishing line is written by the copy, so finding it here shows that the copy logged to
    // the caller's file.
    if (!c.log.empty()) {
      const std::string logText = testing::readText(c.log);
      EXPECT_NE(logText.find("Updater finished successfully"), std::string::npos) << logText;
    }
  }
}

}  // namespace
}  // namespace updater::modes_test
