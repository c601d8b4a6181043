/*
 * Runs the updater in restore mode on an install that an apply run has just updated, then checks
 * the exit status, the closing log lines and the folder contents. Each test calls updateOnce
 * first, because it produces both the updated install and the backup whose path the test needs.
 * Refused runs are compared with a snapshot of the install taken beforehand. Whether the
 * application was started is read from the records that the fake application writes to appRecord.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/format.h"
#include "base/paths.h"
#include "platform/file.h"
#include "support/mode_fixture.h"

// Restore mode end to end: back to a backup that an apply run made.
namespace updater::modes_test {
namespace {

using namespace std::chrono_literals;
using testing::contains;
using testing::expectInOrder;
using testing::linesStartingWith;
using testing::readTree;

class RestoreE2E : public ModeE2E {
 protected:
  // An update went over the old install; returns the backup it made.
  std::string updateOnce() {
    prepare();
    EXPECT_EQ(apply().status, 0);
    const auto made = backups();
    EXPECT_EQ(made.size(), 1u);
    // ASSERT macros return without a value and so cannot be used in a function that returns a
    // string. A failed check is recorded and the test goes on, with an empty path if there is no
    // backup.
    return made.empty() ? std::string() : paths::join({backupRoot(), made[0]});
  }
};

TEST_F(RestoreE2E, RestoreBringsBackTheBackupAndSparesTheUpdaterAndServiceData) {
  const std::string backupDir = updateOnce();
  const Tree original = oldInstallTree();
  // Since the update: the application wrote new data, and the updater that
  // runs the restore lies in the install directory under its usual name.
  testing::writeText(paths::join({install, "_app_data", "since-update.json"}), "new user data");
  testing::writeText(paths::join({install, "logs", "since-update.log"}), "log");
  // The run uses an updater outside the install directory, so this text is never executed; it only
  // has to come through the restore unchanged.
  testing::writeText(paths::join({install, "Updater.exe"}), "the updater in use");

  const ProcessResult r =
      run({"--mode", "restore", "--install-dir", install, "--backup-dir", backupDir, "--wait-pid", "0"},
          testing::fakeAppEnv(appRecord, 3000ms));
  ASSERT_EQ(r.status, 0) << r.out;

  // The old tree includes service entries that the backup lacks, as the comparison with
  // withoutServiceEntries below shows. They can be in the result only if the restore left them in
  // place.
  Tree expected = original;
  expected.emplace_back("_app_data/since-update.json", "new user data");
  expected.emplace_back("logs/since-update.log", "log");
  expected.emplace_back("Updater.exe", "the updater in use");
  expectSameTree(readTree(install), testing::sorted(expected));
  // The backup is only read.
  expectSameTree(readTree(backupDir), withoutServiceEntries(original));

  // The application runs on its own after the updater has ended, so its record may come later than
  // the updater's exit and has to be waited for.
  const auto records = testing::waitForFakeAppRecords(appRecord, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(paths::clean(records[0].cwd), install);
  EXPECT_TRUE(records[0].args.empty());
  expectInOrder(messages(r), {
                                 "=== SELF-HEALING RESTORE MODE ===",
                                 "Install Dir: " + install,
                                 "Restoring from backup: " + backupDir,
                                 "Acquiring updater mutex...",
                                 "Mutex acquired successfully",
                                 "=== RESTORE PHASE ===",
                                 "Restore completed successfully — install dir now matches backup " + backupDir,
                                 fmt::format("Restarted KALDO (PID: {}) after self-healing restore", records[0].pid),
                                 "=== SELF-HEALING RESTORE COMPLETE ===",
                             });
  expectInOrder(notes(), {fmt::format("RESTORE MODE: install={} backup={}", install, backupDir),
                          "=== RESTORE COMPLETE ==="});
  // The application was given a run time of three seconds; it is ended here so that it does not go
  // on running from the sandbox's files.
  terminatePid(records[0].pid);
}

// Each case must stop before the lock is taken and before any file changes. They can therefore
// share one updated install and one snapshot of it.
TEST_F(RestoreE2E, FatalCasesLeaveTheInstallAlone) {
  const std::string backupDir = updateOnce();
  const Tree before = readTree(install);
  const std::string missing = box.path({"no such backup"});
  const std::string file = box.path({"a file"});
  testing::writeText(file, "not a folder");
  // A backup whose copy was cut short is marked as such beside it.
  const std::string partial = box.mkdir({"partial"});
  // The folder holds a KALDO.exe and would pass as a backup, so the marker "partial.incomplete" is
  // the only thing that can cause the refusal.
  testing::writeText(paths::join({partial, "KALDO.exe"}), "half");
  testing::writeText(partial + ".incomplete", "backup in progress\n");

  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string line;  // the last line, or its beginning when it ends in "…"
  } cases[] = {
      {"no backup-dir", {"--mode", "restore", "--install-dir", install}, "FATAL: --backup-dir is required for --mode restore"},
      {"blank backup-dir", {"--mode", "restore", "--install-dir", install, "--backup-dir", "  "},
       "FATAL: --backup-dir is required for --mode restore"},
      {"missing backup", {"--mode", "restore", "--install-dir", install, "--backup-dir", missing},
       "FATAL: backup directory not found or not a directory: " + missing + " (…"},
      {"backup is a file", {"--mode", "restore", "--install-dir", install, "--backup-dir", file},
       "FATAL: backup directory not found or not a directory: " + file + " (<nil>)"},
      {"interrupted backup", {"--mode", "restore", "--install-dir", install, "--backup-dir", partial},
       "FATAL: backup directory is incomplete (its backup run was interrupted): " + partial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    const auto lines = messages(r);
    ASSERT_FALSE(lines.empty());
    if (c.line.ends_with("…")) {
      // The mark "…" takes three bytes in UTF-8, so its size is computed instead of cutting one
      // char. For the missing backup the compared text then ends in " (", because what follows is
      // the system's own wording.
      const std::string prefix = c.line.substr(0, c.line.size() - std::string("…").size());
      EXPECT_EQ(lines.back().rfind(prefix, 0), 0u) << lines.back();
      // A missing folder has a system error to report. A file in the folder's place exists, so
      // there is no error and that case expects "<nil>" instead.
      EXPECT_EQ(lines.back().find("<nil>"), std::string::npos) << lines.back();
    } else {
      EXPECT_EQ(lines.back(), c.line);
    }
    // The relocation check runs first, the lock is never reached.
    EXPECT_TRUE(contains(lines, "Self-copy check: Updater.exe NOT in install-dir, proceeding normally"));
    EXPECT_FALSE(contains(lines, "Acquiring updater mutex..."));
    expectSameTree(readTree(install), before);
  }
}

TEST_F(RestoreE2E, RefusedWhileAnotherUpdaterHoldsTheLock) {
  const std::string backupDir = updateOnce();
  const Tree before = readTree(install);
  platform::ChildProcess probe = holdUpdaterLock(box.path({"probe-report.txt"}), box.path({"probe-stop"}));
  const ProcessResult r = restore(backupDir);
  // Writing this file tells the probe to let go of the lock and end. It comes before the checks,
  // since a failing ASSERT leaves the test at once and would otherwise leave the probe holding the
  // lock.
  testing::writeText(box.path({"probe-stop"}), "");
  (void)probe.wait();
  EXPECT_EQ(r.status, 1);
  const auto lines = messages(r);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "FATAL: mutex acquisition failed: another updater instance is already running");
  expectSameTree(readTree(install), before);
}

// Here the arguments and the backup are good, so the failure comes from the restore itself and
// carries its "Restore failed" prefix. The folder must not be created on the way.
TEST_F(RestoreE2E, MissingInstallDirectoryFailsTheRestore) {
  const std::string backupDir = updateOnce();
  const std::string gone = box.path({"not installed"});
  const ProcessResult r = run({"--mode", "restore", "--install-dir", gone, "--backup-dir", backupDir});
  EXPECT_EQ(r.status, 1);
  const auto lines = messages(r);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("FATAL: Restore failed: ", 0), 0u) << lines.back();
  EXPECT_FALSE(platform::pathExists(gone));
}

// Once the files are back, a restart problem is only a warning.
TEST_F(RestoreE2E, RestartProblemsAreWarnings) {
  const std::string backupDir = updateOnce();
  const std::string target = paths::join({install, "KALDO.exe"});
  const std::string noApp = box.mkdir({"backup without app"});
  // The restore makes the install match its backup, so this one takes KALDO.exe away and leaves
  // nothing to restart.
  testing::makeTree(noApp, {{"readme.txt", "KALDO 1.0\n"}});
  const std::string notAProgram = box.mkdir({"backup with a broken app"});
  // This KALDO.exe exists, so the run gets past the check for a missing target and fails only when
  // the system is asked to start it.
  testing::makeTree(notAProgram, {{"KALDO.exe", "this is not a program"}, {"readme.txt", "KALDO 1.0\n"}});

  // The cases run one after another on the same install, each replacing what the one before left.
  // The last brings back the proper backup, so there only --restart=false keeps the application
  // from starting.
  const struct {
    const char* name;
    std::string backup;
    std::vector<std::string> extra;
    std::string warning;  // beginning of the warning; empty: no restart line at all
  } cases[] = {
      {"no KALDO.exe after the restore", noApp, {}, "WARNING: restart target not found after restore: " + target + " ("},
      {"KALDO.exe cannot be started", notAProgram, {}, "WARNING: restart after restore failed: "},
      {"restart off", backupDir, {"--restart=false"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--mode", "restore", "--install-dir", install, "--backup-dir", c.backup};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // A run time of zero lets the application end at once should a case start it after all.
    const ProcessResult r = run(args, testing::fakeAppEnv(appRecord, 0ms));
    EXPECT_EQ(r.status, 0) << r.out;
    const auto lines = messages(r);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "=== SELF-HEALING RESTORE COMPLETE ===");
    const auto warnings = linesStartingWith(lines, "WARNING: ");
    const auto restarted = linesStartingWith(lines, "Restarted KALDO");
    EXPECT_TRUE(restarted.empty());
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      // Exactly one warning is allowed, so a missing target must not also be reported as a failed
      // start.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
    }
  }
  // The cases share one record file, so a single look at the end covers all three.
  EXPECT_TRUE(testing::readFakeAppRecords(appRecord).empty());
}

}  // namespace
}  // namespace updater::modes_test
