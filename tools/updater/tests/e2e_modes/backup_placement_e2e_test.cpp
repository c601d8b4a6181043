#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "support/mode_fixture.h"
#include "support/release_support.h"

// Apply, restore and bootstrap runs whose folders would destroy data as the
// user typed them: a backup that is the install directory, lies inside it
// or holds it, also by way of a link; a restore from a folder that holds
// nothing to restore, or into a folder that is no installation; an archive
// whose names collide on Windows. Each run either does the sound thing (a
// restore through a link restores exactly the backup) or is refused with
// both trees as they were.
namespace updater::modes_test {
namespace {

using testing::contains;
using testing::readTree;

class BackupPlacementE2E : public ModeE2E {
 protected:
  // The install of the version before, afresh, at the same path (so that
  // links to it stay good).
  void resetInstall() {
    ASSERT_TRUE(platform::removeTree(install));
    prepare();
  }
};

TEST_F(BackupPlacementE2E, DestructiveFoldersAreRefusedAndLinksWorkAsTheFoldersTheyName) {
  prepare();
  const Tree old = oldInstallTree();
  const std::string inside = paths::join({install, "backups", "b1"});
  const std::string empty = box.mkdir({"empty"});
  const std::string hollow = box.mkdir({"hollow"});
  testing::makeTree(hollow, {{"a/", ""}, {"a/b/", ""}, {"c/", ""}});
  // What no restore copies back: a service folder and a log.
  const std::string serviceOnly = box.mkdir({"service only"});
  testing::makeTree(serviceOnly, {{"_app_data/state.json", "s"}, {"updater.log", "l"}});
  const std::string root = box.root();
  const std::string unsafe = "FATAL: unsafe backup directory: ";

  // A real backup of an earlier version, reached directly and as the
  // common "latest" link; a restore from it spares what no backup holds.
  const std::string backup = box.path({"backups", "20261004T072758Z"});
  const Tree backupTree = testing::sorted(
      {{"KALDO.exe", fakeAppImage(kMiB + 1024, "version 0.9")}, {"readme.txt", "KALDO 0.9\n"}, {"data/", ""},
       {"data/config.json", "{\"version\": \"0.9\"}\n"}});
  testing::makeTree(backup, backupTree);
  const std::string latest = box.path({"backups", "latest"});
  testing::makeFolderLink(backup, latest);
  const Tree restored = testing::sorted([&] {
    Tree t = backupTree;
    t.insert(t.end(), {{"_app_data/", ""}, {"_app_data/state.json", "user state"}, {"logs/", ""},
                       {"logs/app.log", "a log line\n"}});
    return t;
  }());

  // Links to the install, to a folder inside it, and elsewhere.
  const std::string installLink = box.path({"install link"});
  testing::makeFolderLink(install, installLink);
  const std::string shortcut = box.path({"shortcut"});
  testing::makeFolderLink(paths::join({install, "data"}), shortcut);
  auto resolvedInstall = platform::resolvedPath(install);
  ASSERT_TRUE(resolvedInstall) << resolvedInstall.error().message();

  // A home folder typed for the install directory, and an install that
  // lost its program but kept the rest.
  const std::string home = box.path({"home"});
  // It shares two names with the backup, as a home folder may.
  const Tree homeTree = {{"Documents/", ""}, {"Documents/thesis.docx", "years of work"}, {"Pictures/", ""},
                         {"Pictures/cat.jpg", "cat"}, {"data/", ""}, {"data/notes.txt", "my notes"},
                         {"readme.txt", "read me, me"}};
  testing::makeTree(home, homeTree);
  const std::string damaged = box.path({"damaged"});

  // The install's own updater, run in the backup folder with a relative
  // --backup-dir: its copy in the temporary folder must restore from there.
  const std::string ownUpdater = paths::join({install, "Updater.exe"});

  // An archive whose names collide on Windows.
  const std::string colliding = box.path({"colliding.zip"});
  std::vector<ReleaseFile> collidingRelease = newRelease();
  collidingRelease.push_back({"Data/CONFIG.json", "the other config"});
  testing::writeText(colliding, releaseArchive(collidingRelease));

  // A manifest beside the package, for bootstrap mode.
  const std::string manifest = box.path({"latest.json"});
  const std::string packageBytes = testing::readText(package);
  testing::writeText(manifest, fmt::format(R"({{"version": "1.1", "download_url": "release.zip", "sha256": "{}"}})",
                                           testing::sha256Hex(packageBytes)));

  enum class Mode { Apply, Restore, Bootstrap };
  enum class Expect { Refused, Restored, Updated };
  struct Case {
    const char* name;
    Mode mode;
    std::string installArg;
    std::optional<std::string> backupArg;  // absent: no --backup-dir (a generated backup)
    Expect expect;
    // Refused: the last line, or its beginning when it ends in "…".
    std::string line;
    // Refused: a folder whose tree must stay as it was, if any. Restored:
    // the folder that was restored.
    std::string keptTree;
    std::vector<std::pair<std::string, std::string>> env = {};
    std::string packageArg = {};  // empty: the release
    bool beforeLock = true;       // Refused: before the lock, and before any backup
    std::string program = {};     // empty: the build's Updater.exe
    std::string workDir = {};
  };
  std::vector<Case> cases = {
      {"restore: the install itself", Mode::Restore, install, install, Expect::Refused,
       unsafe + install + " is the install directory", ""},
      {"restore: a backup inside the install", Mode::Restore, install, inside, Expect::Refused,
       unsafe + inside + " lies inside the install directory " + install, ""},
      {"restore: a backup that holds the install", Mode::Restore, install, root, Expect::Refused,
       unsafe + "the install directory " + install + " lies inside " + root, ""},
      {"restore: relative forms of one folder", Mode::Restore, "install", "temp/../install/.", Expect::Refused,
       unsafe + install + " is the install directory", ""},
      {"restore: an empty folder", Mode::Restore, install, empty, Expect::Refused,
       "FATAL: backup directory holds no files to restore: " + empty, empty},
      {"restore: only empty folders", Mode::Restore, install, hollow, Expect::Refused,
       "FATAL: backup directory holds no files to restore: " + hollow, hollow},
      {"restore: only what a restore leaves out", Mode::Restore, install, serviceOnly, Expect::Refused,
       "FATAL: backup directory holds no files to restore: " + serviceOnly, serviceOnly},
      {"apply: the install itself", Mode::Apply, install, install, Expect::Refused,
       unsafe + install + " is the install directory", ""},
      {"apply: a backup inside the install", Mode::Apply, install, paths::join({install, "backups"}), Expect::Refused,
       unsafe + paths::join({install, "backups"}) + " lies inside the install directory " + install, ""},
      {"apply: a backup that holds the install", Mode::Apply, install, root, Expect::Refused,
       unsafe + "the install directory " + install + " lies inside " + root, ""},
      {"apply: relative forms", Mode::Apply, "install", "./install/../install/bak", Expect::Refused,
       unsafe + paths::join({install, "bak"}) + " lies inside the install directory " + install, ""},
      {"apply: APPDATA inside the install", Mode::Apply, install, std::nullopt, Expect::Refused,
       unsafe + paths::join({install, "profile", "Kaldo", "updates", "backup"}) + "…", "",
       {{"APPDATA", paths::join({install, "profile"})}}},

      // Links and junctions are the folders they lead to.
      {"restore: a link to the install as the backup", Mode::Restore, install, installLink, Expect::Refused,
       unsafe + installLink + " (which leads to " + *resolvedInstall + ") is the install directory", ""},
      {"restore: from a link to a backup", Mode::Restore, install, latest, Expect::Restored, "", backup},
      {"restore: into a link to the install", Mode::Restore, installLink, backup, Expect::Restored, "", backup},
      {"apply: a backup below a link into the install", Mode::Apply, install, paths::join({shortcut, "bak"}),
       Expect::Refused,
       unsafe + paths::join({shortcut, "bak"}) + " (which leads to " +
           paths::join({*resolvedInstall, "data", "bak"}) + ") lies inside the install directory " + install,
       ""},
      {"apply: into a link to the install", Mode::Apply, installLink, std::nullopt, Expect::Updated, "", ""},
      {"apply: into a link, the backup given", Mode::Apply, installLink, box.path({"my backup"}), Expect::Updated, "",
       ""},
      {"bootstrap: into a link to the install", Mode::Bootstrap, installLink, std::nullopt, Expect::Updated, "", ""},

      // The install's own updater relocates for a restore too, with its
      // relative paths taken where they were typed.
      {"restore: --backup-dir . from the install's own updater", Mode::Restore, install, ".", Expect::Restored, "",
       backup, {}, {}, true, ownUpdater, backup},

      // A restore empties the install: a folder that is no installation of
      // the backup is refused; a damaged or empty one is restored.
      {"restore: a home folder that shares names with the backup", Mode::Restore, home, backup, Expect::Refused,
       "FATAL: install directory is no installation of this backup: " + home +
           " does not look like an installation of the backup " + backup +
           " (no KALDO.exe, no release record, and most of what it holds is not in the backup): a restore would "
           "delete Documents, Pictures, data, readme.txt",
       backup},
      {"restore: an install that lost its program", Mode::Restore, damaged, backup, Expect::Restored, "", backup},

      // The folder that holds the backups, named for one of them.
      {"restore: the folder of the backups", Mode::Restore, install, box.path({"backups"}), Expect::Refused,
       "FATAL: backup directory holds backups, not the files of one: " + box.path({"backups"}) +
           "; name one of them, such as the newest: " + backup,
       backup},
      // Without APPDATA generated backups go below the working directory:
      // from the install directory, that is inside it.
      {"apply: no APPDATA, started in the install", Mode::Apply, install, std::nullopt, Expect::Refused,
       unsafe + paths::join({install, "Kaldo", "updates", "backup"}) + "…" + " lies inside the install directory " +
           install +
           " (backups go below the working directory while APPDATA is unset: set APPDATA, or name a folder with "
           "--backup-dir)",
       "", {{"APPDATA", ""}}, {}, true, testing::updaterExePath(), install},

      // Names that are one file on Windows.
      {"apply: names that differ only in letter case", Mode::Apply, install, std::nullopt, Expect::Refused,
       "FATAL: Extract failed: zip entries differ only in letter case: data/config.json and Data/CONFIG.json", "",
       {}, colliding, false},
  };
#ifdef _WIN32
  cases.push_back({"restore: another letter case", Mode::Restore, install, asciiUpper(install), Expect::Refused,
                   unsafe + asciiUpper(install) + " is the install directory", ""});
  cases.push_back({"apply: another letter case", Mode::Apply, install, asciiUpper(install) + "\\bak", Expect::Refused,
                   unsafe + asciiUpper(install) + "\\bak lies inside the install directory " + install, ""});
#endif

  // A row whose assertion fails ends there; the next row still runs.
  const auto runRow = [&](const Case& c) {
    resetInstall();
    if (c.backupArg == inside) testing::makeTree(inside, {{"KALDO.exe", "a backup kept in the install"}});
    if (c.program == ownUpdater) {
      ASSERT_TRUE(platform::writeFile(ownUpdater, testing::readText(testing::updaterExePath())));
      ASSERT_TRUE(platform::makeExecutable(ownUpdater));
    }
    (void)platform::removeTree(damaged);
    testing::makeTree(damaged, {{"data/config.json", "edited by hand"}, {"plugins/a.dll", "a plugin"},
                                {"readme.txt", "KALDO 0.9\n"}});
    const Tree installBefore = readTree(install);
    const Tree homeBefore = readTree(home);
    const Tree keptBefore = c.keptTree.empty() ? Tree{} : readTree(c.keptTree);
    const std::vector<std::string> backupsBefore = backups();

    std::vector<std::string> args;
    switch (c.mode) {
      case Mode::Restore:
        args = {"--mode", "restore", "--wait-pid", "0", "--restart=false"};
        break;
      case Mode::Apply:
        args = {"--package", c.packageArg.empty() ? package : c.packageArg, "--wait-pid", "0", "--restart=false"};
        break;
      case Mode::Bootstrap:
        args = {"--manifest-url", testing::fileUrl(manifest), "--no-launch"};
        break;
    }
    args.insert(args.end(), {"--install-dir", c.installArg});
    if (c.backupArg) args.insert(args.end(), {"--backup-dir", *c.backupArg});

    const ProcessResult r = c.program.empty() ? run(args, c.env)
                                              : testing::runUpdaterExeAt(box, c.program, args, c.env, c.workDir);
    const auto lines = messages(r);

    switch (c.expect) {
      case Expect::Refused: {
        EXPECT_EQ(r.status, 1) << r.out;
        ASSERT_FALSE(lines.empty());
        // "…" stands for what the line holds there (a time, a cause).
        if (const auto gap = c.line.find("…"); gap != std::string::npos) {
          EXPECT_TRUE(lines.back().starts_with(c.line.substr(0, gap))) << lines.back();
          EXPECT_TRUE(lines.back().ends_with(c.line.substr(gap + std::string("…").size()))) << lines.back();
        } else {
          EXPECT_EQ(lines.back(), c.line);
        }
        if (c.beforeLock) {
          EXPECT_FALSE(contains(lines, "Acquiring updater mutex..."));
          EXPECT_EQ(backups(), backupsBefore);
        }
        expectSameTree(readTree(install), installBefore);
        expectSameTree(readTree(home), homeBefore);
        if (!c.keptTree.empty()) expectSameTree(readTree(c.keptTree), keptBefore);
        break;
      }
      case Expect::Restored: {
        ASSERT_EQ(r.status, 0) << r.out;
        // A relative path is taken where it was typed, also by the copy
        // that runs in the temporary folder.
        const std::string named = *c.backupArg == "." ? backup : *c.backupArg;
        EXPECT_TRUE(contains(lines, "Restore completed successfully — install dir now matches backup " + named))
            << r.out;
        const std::string target = c.installArg == installLink ? install : c.installArg;
        Tree want = target == damaged ? backupTree : restored;
        if (c.program == ownUpdater) want.emplace_back("Updater.exe", testing::readText(ownUpdater));
        expectSameTree(readTree(target), testing::sorted(want));
        // The backup is only read, and a link to it stays a link.
        expectSameTree(readTree(c.keptTree), keptBefore);
        EXPECT_EQ(platform::systemFileSystem().lstat(latest)->kind, platform::EntryKind::Symlink);
        break;
      }
      case Expect::Updated: {
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        expectSameTree(testing::withoutReleaseRecord(readTree(install)), treeAfterApply(old, newRelease()));
        const std::string made = c.backupArg ? *c.backupArg : [&] {
          const auto now = backups();
          EXPECT_EQ(now.size(), backupsBefore.size() + 1);
          return now.empty() ? std::string() : paths::join({backupRoot(), now.back()});
        }();
        expectSameTree(readTree(made), withoutServiceEntries(old));
        EXPECT_FALSE(platform::pathExists(made + ".incomplete"));
        EXPECT_EQ(platform::systemFileSystem().lstat(installLink)->kind, platform::EntryKind::Symlink);
        // Gone again, so that the next run's backup is the only new one.
        ASSERT_TRUE(platform::removeTree(made));
        break;
      }
    }
    // A fatal stop after the lock leaves its staging folder, as every fatal
    // stop does; none other leaves one.
    if (c.expect != Expect::Refused || c.beforeLock) {
      EXPECT_TRUE(stagingDirs().empty());
    } else {
      for (const std::string& name : stagingDirs()) ASSERT_TRUE(platform::removeTree(box.path({"temp", name})));
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runRow(c);
  }
}

// An install holds links the user made (to a private file, to a device, to
// a folder inside or outside it) and special files. An update backs up none
// of them and reads none through, a restore leaves them where they are, and
// a release that would write through a folder link is refused with both
// trees as they were.
TEST_F(BackupPlacementE2E, LinksAndSpecialFilesInTheInstallAreEntriesOfTheirOwn) {
  const std::string outside = box.path({"elsewhere"});
  const Tree outsideTree = {{"secret.txt", "the user's secret"}, {"ru.txt", "the user's own ru.txt"}};
  const auto resetOutside = [&] {
    ASSERT_TRUE(platform::removeTree(outside));
    testing::makeTree(outside, outsideTree);
  };
  prepare();

  // A release that writes where the install has a folder link (locale/ of
  // the new release) would put its files into the folder the link leads to.
  enum class Mode { Apply, Bootstrap };
  const std::string manifest = box.path({"latest.json"});
  testing::writeText(manifest, fmt::format(R"({{"version": "1.1", "download_url": "release.zip", "sha256": "{}"}})",
                                           testing::sha256Hex(testing::readText(package))));
  const struct {
    const char* name;
    Mode mode;
    bool firstInstall;
  } refusals[] = {
      {"apply: a folder link where the release writes", Mode::Apply, false},
      {"bootstrap: an update through a folder link", Mode::Bootstrap, false},
      {"bootstrap: a first installation through a folder link", Mode::Bootstrap, true},
  };
  // A folder of its own for each row: Wine removes no link to a folder.
  int row = 0;
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    resetOutside();
    const std::string folder = box.path({"installs", "row " + std::to_string(++row)});
    ASSERT_TRUE(platform::createDirectories(folder));
    if (!c.firstInstall) testing::makeTree(folder, oldInstallTree());
    const std::string link = paths::join({folder, "locale"});
    testing::makeFolderLink(outside, link);
    const Tree before = readTree(folder);
    const std::vector<std::string> backupsBefore = backups();

    const ProcessResult r =
        c.mode == Mode::Apply
            ? run({"--install-dir", folder, "--package", package, "--wait-pid", "0", "--restart=false"})
            : run({"--install-dir", folder, "--manifest-url", testing::fileUrl(manifest), "--no-launch"});

    EXPECT_EQ(r.status, 1) << r.out;
    const std::string cause =
        link + " is a link: locale would be written through it, outside " + folder +
        "; move or remove the link and try again";
    if (c.mode == Mode::Apply) {
      ASSERT_FALSE(messages(r).empty());
      EXPECT_EQ(messages(r).back(), "FATAL: Update refused, nothing changed: " + cause);
    } else {
      EXPECT_NE(r.out.find("установка отменена, папка установки не изменена: " + cause), std::string::npos) << r.out;
    }
    expectSameTree(readTree(folder), before);
    expectSameTree(readTree(outside), outsideTree);
    for (const std::string& name : backups()) {
      if (std::find(backupsBefore.begin(), backupsBefore.end(), name) == backupsBefore.end()) {
        ASSERT_TRUE(platform::removeTree(paths::join({backupRoot(), name})));
      }
    }
    for (const std::string& name : stagingDirs()) ASSERT_TRUE(platform::removeTree(box.path({"temp", name})));
  }
  // Links everywhere the release writes nothing: the update goes through,
  // and a restore from its backup gives the old release back with the links
  // in place and no secret published.
  {
    SCOPED_TRACE("links and a FIFO where the release writes nothing");
    resetOutside();
    const bool leak = testing::makeFileLink(paths::join({outside, "secret.txt"}), paths::join({install, "leak.txt"}));
    testing::makeFolderLink(paths::join({install, "data"}), paths::join({install, "shortcut"}));
    testing::makeFolderLink(outside, paths::join({install, "plugins", "elsewhere"}));
#ifndef _WIN32
    // Wine can examine neither a link to a device nor a FIFO.
    testing::makeFileLink("/dev/zero", paths::join({install, "zero"}));
    ASSERT_TRUE(testing::makeFifo(paths::join({install, "pipe"})));
#endif
    const Tree links = readTree(install);

    const ProcessResult updated = apply();

    ASSERT_EQ(updated.status, 0) << updated.out << updated.err;
    const auto lines = messages(updated);
    if (leak) {
      EXPECT_TRUE(contains(lines, "  Skipping link: leak.txt")) << updated.out;
    }
    EXPECT_TRUE(contains(lines, "  Skipping link: " + testing::native("plugins/elsewhere"))) << updated.out;
    Tree expected = treeAfterApply(links, newRelease());
    expectSameTree(testing::withoutReleaseRecord(readTree(install)), expected);
    expectSameTree(readTree(outside), outsideTree);
    const auto made = backups();
    ASSERT_EQ(made.size(), 1u);
    const std::string backup = paths::join({backupRoot(), made.back()});
    expectSameTree(readTree(backup), withoutServiceEntries(oldInstallTree()));

    const ProcessResult restored = restore(backup);

    ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
    // The release's new files go, the install's links stay where they were.
    Tree back = links;
    expectSameTree(readTree(install), back);
    expectSameTree(readTree(outside), outsideTree);
    ASSERT_TRUE(platform::removeTree(backup));
  }
}

}  // namespace
}  // namespace updater::modes_test
