#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "platform/file.h"
#include "support/mode_fixture.h"

// Apply and restore runs whose folders would destroy data: a backup that is
// the install directory, lies inside it or holds it, and a restore from a
// folder that holds nothing to restore. Each is refused before the lock,
// with both trees as they were.
namespace updater::modes_test {
namespace {

using testing::contains;
using testing::readTree;

class BackupPlacementE2E : public ModeE2E {};

TEST_F(BackupPlacementE2E, DestructiveFoldersAreRefusedBeforeTheLock) {
  prepare();
  const std::string inside = paths::join({install, "backups", "b1"});
  testing::makeTree(inside, {{"KALDO.exe", "a backup kept in the install"}});
  const std::string empty = box.mkdir({"empty"});
  const std::string hollow = box.mkdir({"hollow"});
  testing::makeTree(hollow, {{"a/", ""}, {"a/b/", ""}, {"c/", ""}});
  // What no restore copies back: a service folder and a log.
  const std::string serviceOnly = box.mkdir({"service only"});
  testing::makeTree(serviceOnly, {{"_app_data/state.json", "s"}, {"updater.log", "l"}});
  const std::string root = box.root();
  const std::string unsafe = "FATAL: unsafe backup directory: ";

  const std::vector<std::string> restoreArgs = {"--mode", "restore", "--wait-pid", "0", "--restart=false"};
  const std::vector<std::string> applyArgs = {"--package", package, "--wait-pid", "0", "--restart=false"};
  struct Case {
    const char* name;
    bool restore;
    std::string installArg;
    std::optional<std::string> backupArg;  // absent: no --backup-dir (a generated backup)
    std::vector<std::pair<std::string, std::string>> env;
    std::string line;  // the last line, or its beginning when it ends in "…"
    std::string backupTree;  // a folder whose tree must stay as it was, if any
  };
  std::vector<Case> cases = {
      {"restore: the install itself", true, install, install, {}, unsafe + install + " is the install directory", ""},
      {"restore: a backup inside the install", true, install, inside, {},
       unsafe + inside + " lies inside the install directory " + install, ""},
      {"restore: a backup that holds the install", true, install, root, {},
       unsafe + "the install directory " + install + " lies inside " + root, ""},
      {"restore: relative forms of one folder", true, "install", "temp/../install/.", {},
       unsafe + install + " is the install directory", ""},
      {"restore: an empty folder", true, install, empty, {},
       "FATAL: backup directory holds no files to restore: " + empty, empty},
      {"restore: only empty folders", true, install, hollow, {},
       "FATAL: backup directory holds no files to restore: " + hollow, hollow},
      {"restore: only what a restore leaves out", true, install, serviceOnly, {},
       "FATAL: backup directory holds no files to restore: " + serviceOnly, serviceOnly},
      {"apply: the install itself", false, install, install, {}, unsafe + install + " is the install directory", ""},
      {"apply: a backup inside the install", false, install, paths::join({install, "backups"}), {},
       unsafe + paths::join({install, "backups"}) + " lies inside the install directory " + install, ""},
      {"apply: a backup that holds the install", false, install, root, {},
       unsafe + "the install directory " + install + " lies inside " + root, ""},
      {"apply: relative forms", false, "install", "./install/../install/bak", {},
       unsafe + paths::join({install, "bak"}) + " lies inside the install directory " + install, ""},
      {"apply: APPDATA inside the install", false, install, std::nullopt,
       {{"APPDATA", paths::join({install, "profile"})}},
       unsafe + paths::join({install, "profile", "Kaldo", "updates", "backup"}) + "…", ""},
  };
#ifdef _WIN32
  cases.push_back({"restore: another letter case", true, install, asciiUpper(install), {},
                   unsafe + asciiUpper(install) + " is the install directory", ""});
  cases.push_back({"apply: another letter case", false, install, asciiUpper(install) + "\\bak", {},
                   unsafe + asciiUpper(install) + "\\bak lies inside the install directory " + install, ""});
#endif

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree installBefore = readTree(install);
    const Tree backupBefore = c.backupTree.empty() ? Tree{} : readTree(c.backupTree);
    std::vector<std::string> args = c.restore ? restoreArgs : applyArgs;
    args.insert(args.end(), {"--install-dir", c.installArg});
    if (c.backupArg) args.insert(args.end(), {"--backup-dir", *c.backupArg});

    const ProcessResult r = run(args, c.env);

    EXPECT_EQ(r.status, 1) << r.out;
    const auto lines = messages(r);
    ASSERT_FALSE(lines.empty());
    if (c.line.ends_with("…")) {
      const std::string prefix = c.line.substr(0, c.line.size() - std::string("…").size());
      EXPECT_EQ(lines.back().rfind(prefix, 0), 0u) << lines.back();
    } else {
      EXPECT_EQ(lines.back(), c.line);
    }
    EXPECT_FALSE(contains(lines, "Acquiring updater mutex..."));
    expectSameTree(readTree(install), installBefore);
    if (!c.backupTree.empty()) expectSameTree(readTree(c.backupTree), backupBefore);
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(stagingDirs().empty());
  }
}

}  // namespace
}  // namespace updater::modes_test
