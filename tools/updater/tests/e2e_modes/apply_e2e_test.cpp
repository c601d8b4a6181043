/*
 * Runs the built updater as a child process in apply mode and judges it from outside, by its exit
 * status, its log lines, and the install, backup and staging directories it leaves. The tests
 * share one pattern: prepare() lays out the former install and the release package, readTree()
 * takes a snapshot, the updater runs, and the tree on disk is compared with that snapshot or with
 * treeAfterApply() computed from it. The snapshot has to fall between prepare() and the run, since
 * both the success and the rollback checks are measured against it. The cases go from a full
 * update with restart through refusals, failed validation and rollback to waiting for a process
 * and contending for the lock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "base/format.h"
#include "base/paths.h"
#include "engine/backup_location.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "support/mode_fixture.h"

// Apply mode end to end: the built Updater.exe against an install directory
// in a sandbox.
namespace updater::modes_test {
namespace {

using namespace std::chrono_literals;
using testing::contains;
using testing::expectInOrder;
using testing::linesStartingWith;
using testing::readTree;

// Adds nothing to ModeE2E; it gives the apply tests a suite name of their own over the shared
// fixture.
class ApplyE2E : public ModeE2E {};

// Unix seconds of a backup directory's name ("20261004T072758Z").
std::int64_t stampSeconds(const std::string& name) {
  // The fields are cut out at fixed offsets, skipping the "T" at index 8 and ignoring the final
  // "Z": the name above gives 2026, 10, 4 and 7, 27, 58. std::stoi reads base 10 by default, so a
  // part such as "08" is 8 and not a bad octal number. It throws on a part that does not begin
  // with a number, so the name must have this shape.
  platform::CivilTime t;
  t.year = std::stoi(name.substr(0, 4));
  t.month = std::stoi(name.substr(4, 2));
  t.day = std::stoi(name.substr(6, 2));
  t.hour = std::stoi(name.substr(9, 2));
  t.minute = std::stoi(name.substr(11, 2));
  t.second = std::stoi(name.substr(13, 2));
  return platform::toUnixSeconds(t);
}

double megabytes(const std::string& path) {
  // Both sides become double before the division, so the fraction survives for the two decimals of
  // the "Package validated" line; integer division would turn one and a half megabytes into 1.
  return static_cast<double>(testing::readText(path).size()) / static_cast<double>(kMiB);
}

// The full run with the restart left on. It is checked from four sides: the trees on disk, the
// updater's log, its early notes, and the record the started application writes about itself.
TEST_F(ApplyE2E, UpdateReplacesFilesKeepsFormerOnesAndRestartsTheApplication) {
  prepare();
  const Tree before = readTree(install);
  // This time and endedAt bracket the run in whole seconds. The backup's stamp must lie between
  // them, ends included, because a short run can begin, name its backup and end within the same
  // second.
  const std::int64_t startedAt = platform::unixSeconds();
  const ProcessResult r = run({"--install-dir", install, "--package", package, "--wait-pid", "0"},
                              testing::fakeAppEnv(appRecord, 4000ms));
  const std::int64_t endedAt = platform::unixSeconds();
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // The expected tree also holds the replaced files under their ".old" names, so this checks that
  // the former files were kept as well as that the new ones arrived.
  expectSameTree(readTree(install), treeAfterApply(before, newRelease()));

  // One backup, named by the UTC time of the run, without what no release holds.
  const auto made = backups();
  // Fatal if it fails, because made[0] is used from here on and would be out of range in an empty
  // list.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(std::regex_match(made[0], std::regex(R"(\d{8}T\d{6}Z)"))) << made[0];
  EXPECT_LE(startedAt, stampSeconds(made[0]));
  EXPECT_LE(stampSeconds(made[0]), endedAt);
  expectSameTree(readTree(paths::join({backupRoot(), made[0]})), withoutServiceEntries(before));
  // The backup's name with ".incomplete" added must not exist after a run that finished its
  // backup.
  EXPECT_FALSE(platform::pathExists(paths::join({backupRoot(), made[0] + ".incomplete"})));
  EXPECT_TRUE(stagingDirs().empty());

  // The log is compared as a sequence, which fixes the order of the phases: backup before
  // extraction, validation of the extracted files before the install is touched, and the restart
  // last.
  const auto lines = messages(r);
  const std::string backupDir = paths::join({backupRoot(), made[0]});
  expectInOrder(lines, {
                           "Self-copy check: Updater.exe NOT in install-dir, proceeding normally",
                           fmt::format("Package validated: {} ({:.2f} MB)", package, megabytes(package)),
                           "Acquiring updater mutex...",
                           "Mutex acquired successfully",
                           fmt::format("Cleaned paths - Install: {}, Package: {}", install, package),
                           "Running preflight checks on install directory...",
                           "Preflight checks passed",
                           "Cleaning up stale .old files from previous runs...",
                           "No stale .old files found",
                           "=== BACKUP PHASE ===",
                           fmt::format("Backing up {} → {}", install, backupDir),
                           "Backup completed successfully",
                           "=== EXTRACTION PHASE ===",
                           "Extraction completed successfully",
                           "=== PRE-SWAP VALIDATION ===",
                           "Validating extracted files before applying update...",
                           "Pre-swap validation passed — extracted files are valid",
                           "=== APPLICATION PHASE ===",
                           fmt::format("Applying update to {}", install),
                           "Update applied successfully",
                           "=== RESTART PHASE ===",
                           fmt::format("Checking if restart target exists: {}", paths::join({install, "KALDO.exe"})),
                           fmt::format("Starting {} with working directory {}", paths::join({install, "KALDO.exe"}),
                                       install),
                           "=== UPDATE COMPLETE ===",
                           "Updater finished successfully",
                       });
  // PID 0 means there is nothing to wait for, so the wait message must be absent.
  EXPECT_FALSE(contains(lines, "Waiting for PID 0 to exit (timeout: 120s)..."));

  // The application runs again, without arguments, in the install directory,
  // and outlives the updater.
  const auto records = testing::waitForFakeAppRecords(appRecord, 1);
  // The application starts on its own schedule, so its record is waited for rather than read at
  // once.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(processRunning(records[0].pid));
  // The directory the application reports is normalised first, so that a different spelling of the
  // same path does not fail the comparison.
  EXPECT_EQ(paths::clean(records[0].cwd), install);
  EXPECT_TRUE(records[0].args.empty());
  // The PID in the log must be the one the application recorded for itself, which ties the message
  // to the process really started.
  EXPECT_TRUE(contains(lines, fmt::format("Successfully started KALDO (PID: {})", records[0].pid)));

  const auto early = notes();
  expectInOrder(early, {
                           "WAIT PHASE: skipped (waitPID=0)",
                           "FORCE-TERMINATE PHASE: killing residual KALDO.exe",
                           "FORCE-TERMINATE PHASE: complete",
                           "RESTART PHASE: restart=true",
                           "  exe target: " + paths::join({install, "KALDO.exe"}),
                           fmt::format("RESTART PHASE OK: KALDO started with PID {}", records[0].pid),
                           "=== UPDATE COMPLETE — updater finished successfully ===",
                       });
  // The application was started to run for 4 seconds, long enough to be seen alive above; it is
  // ended here so that it does not run on after the test.
  terminatePid(records[0].pid);
}

// apply() turns the restart off itself, as the "Restart skipped" line expected below shows; the
// only argument added here is the backup directory.
TEST_F(ApplyE2E, WithoutRestartIntoACallerSuppliedBackupDirectory) {
  prepare();
  const Tree before = readTree(install);
  // A folder whose parents do not exist yet, with a blank in its name.
  const std::string backupDir = box.path({"my backups", "nested", "before 1.1"});
  const ProcessResult r = apply({"--backup-dir", backupDir});
  ASSERT_EQ(r.status, 0) << r.out;

  expectSameTree(readTree(install), treeAfterApply(before, newRelease()));
  expectSameTree(readTree(backupDir), withoutServiceEntries(before));
  // With a directory given by the caller, the default backup root must stay empty: the backup is
  // made in one place, not in both.
  EXPECT_TRUE(backups().empty());
  // No record means that the application was not started, whatever the log says.
  EXPECT_TRUE(testing::readFakeAppRecords(appRecord).empty());
  const auto lines = messages(r);
  expectInOrder(lines, {"Using caller-supplied backup directory: " + backupDir, "=== BACKUP PHASE ===",
                        "=== RESTART PHASE ===", "Restart skipped (--restart=false)", "=== UPDATE COMPLETE ==="});
  expectInOrder(notes(), {"RESTART PHASE: restart=false", "RESTART PHASE: skipped (--restart=false)"});
  EXPECT_TRUE(stagingDirs().empty());
}

// Without APPDATA the backup root is relative: below the current directory,
// which the log names as the folder it is.
TEST_F(ApplyE2E, BackupRootWithoutAppData) {
  prepare();
  const Tree before = readTree(install);
  const ProcessResult r =
      run({"--install-dir", install, "--package", package, "--wait-pid", "0", "--restart=false"}, {{"APPDATA", ""}});
  ASSERT_EQ(r.status, 0) << r.out;
  // The updater's current directory is the sandbox root, so the relative backup root resolves to
  // this path. The log line checked below must show the resolved path, not the relative one.
  const std::string root = box.path({"Kaldo", "updates", "backup"});
  const auto made = testing::listDir(root);
  ASSERT_EQ(made.size(), 1u);
  expectSameTree(readTree(paths::join({root, made[0]})), withoutServiceEntries(before));
  EXPECT_TRUE(testing::contains(messages(r), fmt::format("Backing up {} → {}", install, paths::join({root, made[0]}))));
  EXPECT_TRUE(backups().empty());
}

// Backups are named by the second: a run never writes into the backup of
// an earlier run of the same second (which would swap that backup's files
// aside), it waits for a second of its own.
TEST_F(ApplyE2E, ABackupOfTheSameSecondIsNeverWrittenInto) {
  prepare();
  const Tree before = readTree(install);
  // Backups of earlier runs, named for this second and the two after it.
  const std::int64_t now = platform::unixSeconds();
  // Each directory is kept with its content, so that after the run every one can be compared with
  // what was put there.
  std::vector<std::pair<std::string, Tree>> earlier;
  for (int i = 0; i < 3; ++i) {
    // The names come from the updater's own naming function, so they collide with what the run
    // would choose. If now is 07:27:58, the names for :58, :59 and 07:28:00 are taken, and the run
    // has to get to 07:28:01 or later.
    const std::string dir = paths::join({backupRoot(), backupDirectoryName(platform::utcFromUnixSeconds(now + i))});
    const Tree tree = {{"KALDO.exe", "the backup of an earlier run " + std::to_string(i)}};
    testing::makeTree(dir, tree);
    earlier.emplace_back(dir, tree);
  }

  const ProcessResult r = apply();

  ASSERT_EQ(r.status, 0) << r.out;
  for (const auto& [dir, tree] : earlier) expectSameTree(readTree(dir), tree);
  const auto made = backups();
  // Three backups planted above and one made by this run.
  ASSERT_EQ(made.size(), 4u);
  // Named after all of them, and whole.
  const std::string own = paths::join({backupRoot(), made.back()});
  // The stamps have a fixed width with the largest unit first and share one parent folder, so
  // comparing the paths as text compares their times.
  EXPECT_GT(own, earlier.back().first);
  expectSameTree(readTree(own), withoutServiceEntries(before));
  EXPECT_TRUE(contains(messages(r), "Backing up " + install + " → " + own));
}

// Each refusal comes before the lock and changes nothing.
TEST_F(ApplyE2E, PackageChecksStopBeforeAnythingChanges) {
  prepare();
  const Tree before = readTree(install);
  const std::string missing = box.path({"missing.zip"});
  // A folder with a ".zip" name, so it is the kind of entry that gets it refused and not its name.
  const std::string folder = box.mkdir({"folder.zip"});
  const std::string small = box.path({"small.zip"});
  // One byte below the limit. The message still says 1.00 MB because the size is rounded to two
  // decimals, so the figure alone does not show why the package was refused.
  testing::writeText(small, std::string(kMiB - 1, 'x'));
  const struct {
    const char* name;
    std::string package;
    std::string line;
  } cases[] = {
      {"missing", missing, "package file not found: " + missing},
      {"a directory", folder, "package path is a directory: " + folder},
      {"one byte below a megabyte", small, "FATAL: package too small (1.00 MB), possibly corrupted or incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = run({"--install-dir", install, "--package", c.package, "--wait-pid", "0"});
    EXPECT_EQ(r.status, 1);
    const auto lines = messages(r);
    ASSERT_FALSE(lines.empty());
    // The refusal must be the last message, so the updater did nothing it logs after it.
    EXPECT_EQ(lines.back(), c.line);
    EXPECT_FALSE(contains(lines, "Acquiring updater mutex..."));
    expectSameTree(readTree(install), before);
    EXPECT_TRUE(backups().empty());
  }
}

// The other side of the limit: a package of exactly kMiB bytes is accepted. Its content is no
// archive, so the run gets past the size check and the backup and then stops at extraction, which
// shows that the size check let it through.
TEST_F(ApplyE2E, PackageOfExactlyOneMegabytePassesTheSizeCheck) {
  prepare();
  const Tree before = readTree(install);
  const std::string exact = box.path({"exact.zip"});
  testing::writeText(exact, std::string(kMiB, 'x'));
  const ProcessResult r = run({"--install-dir", install, "--package", exact, "--wait-pid", "0"});
  EXPECT_EQ(r.status, 1);
  const auto lines = messages(r);
  expectInOrder(lines, {"Package validated: " + exact + " (1.00 MB)", "Backup completed successfully",
                        "FATAL: Extract failed: zip: not a valid zip file"});
  // Extraction goes to a staging directory, so a failure there leaves the install as it was,
  // without a rollback.
  expectSameTree(readTree(install), before);
  // A fatal stop leaves the staging directory to the user.
  EXPECT_EQ(stagingDirs().size(), 1u);
}

// The archive is sound but its KALDO.exe is too small, so the run passes extraction and must stop
// at validation, before a file of the install is replaced.
TEST_F(ApplyE2E, ReleaseThatFailsValidationLeavesTheInstallAlone) {
  std::vector<ReleaseFile> release = newRelease();
  release[0].content = std::string(kMiB - 1, 'k');  // KALDO.exe one byte short
  release.push_back({"media/intro.bin", std::string(kMiB, 'm')});
  prepare(oldInstallTree(), release);
  const Tree before = readTree(install);
  const ProcessResult r = apply();
  EXPECT_EQ(r.status, 1);
  const auto lines = messages(r);
  // The lines below are addressed from the end of the list; with fewer than three, the unsigned
  // subtraction would wrap round and index out of range.
  ASSERT_GE(lines.size(), 3u);
  // rfind with position 0 matches at the very start or not at all, so this tests the prefix and
  // leaves the reason after it open.
  EXPECT_EQ(lines[lines.size() - 3].rfind("ERROR: Pre-swap validation failed: ", 0), 0u) << lines[lines.size() - 3];
  EXPECT_EQ(lines[lines.size() - 2], "ABORTING UPDATE: Will not replace working files with broken/incomplete binaries");
  EXPECT_EQ(lines.back(), "FATAL: Update aborted due to validation failure");
  expectSameTree(readTree(install), before);
  EXPECT_EQ(stagingDirs().size(), 1u);
  // The backup was finished before validation began, and the aborted run leaves it in place.
  EXPECT_EQ(backups().size(), 1u);
}

// The release needs a folder where the install has a file: the application
// fails part-way, after KALDO.exe was replaced, and the rollback restores
// every file.
TEST_F(ApplyE2E, FailedApplicationIsRolledBackExactly) {
  Tree old = oldInstallTree();
  // A file named "addons" stands where "addons/spell.dll" needs a folder, so that entry of the
  // release cannot be put in place.
  old.emplace_back("addons", "a file where the release has a folder");
  prepare(testing::sorted(old), [] {
    auto release = newRelease();
    release.push_back({"addons/spell.dll", "speller"});
    return release;
  }());
  const Tree before = readTree(install);
  const ProcessResult r = apply();
  EXPECT_EQ(r.status, 1);
  const auto lines = messages(r);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "FATAL: Update aborted; rollback complete");
  EXPECT_EQ(linesStartingWith(lines, "ERROR: Apply failed: ").size(), 1u);
  // Without this line the test would also pass if the run had failed before changing anything; it
  // proves that there was something to roll back.
  EXPECT_TRUE(contains(lines, "  Swapped out: KALDO.exe → KALDO.exe.old"));
  // The whole tree is compared, so a KALDO.exe.old left behind by the rollback would fail here
  // too.
  expectSameTree(readTree(install), before);
}

#ifdef _WIN32
// A file held open without any sharing can be neither moved aside nor
// replaced. A log file of the install is kept by the rollback as it is, so
// the rollback succeeds while the file stays locked.
TEST_F(ApplyE2E, FileHeldOpenWithoutSharingFailsTheUpdateAndTheRollbackRestores) {
  Tree old = oldInstallTree();
  old.emplace_back("session.log", "held by another process");
  prepare(testing::sorted(old), [] {
    auto release = newRelease();
    release.push_back({"session.log", "a release should not ship this"});
    return release;
  }());
  // Read before the holder starts: once the file is open without sharing, the test cannot read it
  // either.
  const Tree before = readTree(install);
  const std::string held = paths::join({install, "session.log"});
  platform::ChildProcess holder = holdFileOpen(held, box.path({"holder-ready"}), box.path({"holder-stop"}));
  const ProcessResult r = apply();
  // The holder is released and waited for before the install is read again below, as its lock
  // would make session.log unreadable. The stop file has to come first, or the wait would be for a
  // process that has not been told to end.
  testing::writeText(box.path({"holder-stop"}), "");
  (void)holder.wait();
  EXPECT_EQ(r.status, 1);
  const auto lines = messages(r);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "FATAL: Update aborted; rollback complete");
  const auto failed = linesStartingWith(lines, "ERROR: Apply failed: ");
  ASSERT_EQ(failed.size(), 1u);
  // The message must name the locked file, so that the update is known to have failed for this
  // reason and not another.
  EXPECT_NE(failed[0].find("session.log"), std::string::npos) << failed[0];
  expectSameTree(readTree(install), before);
}
#endif

// Two updates in a row: the first leaves ".old" files, and the second must remove those before it
// makes its own.
TEST_F(ApplyE2E, StaleOldFilesAreRemovedAtTheNextRun) {
  prepare();
  ASSERT_EQ(apply().status, 0);
  const Tree afterFirst = readTree(install);
  const auto stale = std::count_if(afterFirst.begin(), afterFirst.end(),
                                   [](const auto& entry) { return entry.first.ends_with(".old"); });
  // The first run must have left exactly four, or the count in the second run's message would be
  // checked against a wrong figure.
  ASSERT_EQ(stale, 4);

  const ProcessResult second = apply({"--backup-dir", box.path({"second backup"})});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_TRUE(contains(messages(second), "Cleaned up 4 stale .old file(s) from previous run"));
  // The stale ones went first; the second run's own are the current files.
  for (const auto& [name, content] : readTree(install)) {
    if (!name.ends_with(".old")) continue;
    // Cuts the four characters of ".old": "KALDO.exe.old" becomes "KALDO.exe". The second run's
    // copy must equal what that file held after the first run; a stale copy kept from the first
    // run would hold the older content.
    const std::string current = name.substr(0, name.size() - 4);
    const auto it = std::find_if(afterFirst.begin(), afterFirst.end(), [&](const auto& e) { return e.first == current; });
    ASSERT_NE(it, afterFirst.end()) << name;
    EXPECT_EQ(content, it->second) << name;
  }
}

TEST_F(ApplyE2E, WaitsForTheApplicationToExit) {
  prepare();
  const std::string elsewhere = box.mkdir({"elsewhere"});
  // The application runs from a folder of its own, so the install directory stays as prepare()
  // made it while the updater waits.
  auto app = platform::spawnProcess(testing::fakeAppSpawn(testing::placeFakeApp(elsewhere), elsewhere,
                                                          box.path({"waited.txt"}), 2500ms));
  ASSERT_TRUE(app) << app.error().message();
  // Its record shows that it is really running before its PID is handed to the updater.
  ASSERT_EQ(testing::waitForFakeAppRecords(box.path({"waited.txt"}), 1).size(), 1u);

  const auto started = std::chrono::steady_clock::now();
  const ProcessResult r = run({"--install-dir", install, "--package", package, "--wait-pid",
                               std::to_string(app->pid()), "--restart=false"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 0) << r.out;
  // Checked before app->wait() below, so it is the updater's waiting that is tested and not the
  // test's own.
  EXPECT_FALSE(processRunning(app->pid()));
  // The sleeping application ended by itself; then the 2 s drain pause.
  EXPECT_GE(took, 2000ms);
  expectInOrder(messages(r), {fmt::format("Waiting for PID {} to exit (timeout: 120s)...", app->pid()),
                              fmt::format("PID {} exited — waiting 2s for initial handle drain...", app->pid()),
                              "=== BACKUP PHASE ==="});
  expectInOrder(notes(), {fmt::format("WAIT PHASE: waiting for PID {} to exit (timeout 120s)...", app->pid()),
                          fmt::format("WAIT PHASE OK: PID {} exited, sleeping 2s for initial handle drain", app->pid()),
                          "WAIT PHASE: initial drain done", "FORCE-TERMINATE PHASE: killing residual KALDO.exe"});
  (void)app->wait();
}

// A PID whose process is gone still goes through the wait phase, which ends with the usual drain
// pause; zero and negative values skip the phase. The update must succeed in all three cases.
TEST_F(ApplyE2E, WaitPidThatIsGoneOrNotAProcess) {
  prepare();
  // The id of a process that has ended and been reaped.
  auto gone = platform::spawnProcess({.program = testing::fakeAppPath()});
  ASSERT_TRUE(gone);
  // The PID is taken before wait(), after which the process has ended and been reaped.
  const std::int64_t gonePid = gone->pid();
  ASSERT_EQ(gone->wait().value_or(-1), 0);

  const struct {
    const char* name;
    std::string pid;
    bool waits;
  } cases[] = {{"ended process", std::to_string(gonePid), true}, {"zero", "0", false}, {"negative", "-7", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new sandbox and a former install of its own, because the case before it has
    // already updated its install; the package is shared.
    Sandbox own;
    const std::string dir = own.mkdir({"install"});
    testing::makeTree(dir, oldInstallTree());
    const ProcessResult r = testing::runUpdaterExe(
        own, {"--install-dir", dir, "--package", package, "--wait-pid", c.pid, "--restart=false"});
    EXPECT_EQ(r.status, 0) << r.out;
    const auto lines = testing::loggerMessages(r.out);
    const auto early = testing::earlyNotes(testing::earlyLogOf(own));
    if (c.waits) {
      expectInOrder(lines, {"Waiting for PID " + c.pid + " to exit (timeout: 120s)...",
                            "PID " + c.pid + " exited — waiting 2s for initial handle drain..."});
    } else {
      EXPECT_TRUE(linesStartingWith(lines, "Waiting for PID").empty());
      // The note says waitPID=0 for the negative value as well, so -7 is expected to be reported
      // just like zero.
      EXPECT_TRUE(contains(early, "WAIT PHASE: skipped (waitPID=0)"));
    }
    EXPECT_TRUE(contains(early, "FORCE-TERMINATE PHASE: complete"));
  }
}

// The first updater holds the lock while it waits for the application to
// exit; a second one started meanwhile is refused and changes nothing, and
// the first one then completes its update.
TEST_F(ApplyE2E, SecondUpdaterIsRefusedWhileTheFirstHoldsTheLock) {
  // The waited-for application runs for 4 seconds, which keeps the first updater in its wait
  // phase, lock in hand, while the second one is started and refused.
  prepare();
  const Tree before = readTree(install);
  const std::string elsewhere = box.mkdir({"elsewhere"});
  auto app = platform::spawnProcess(testing::fakeAppSpawn(testing::placeFakeApp(elsewhere), elsewhere,
                                                          box.path({"waited.txt"}), 4000ms));
  ASSERT_TRUE(app) << app.error().message();

  // The second updater gets its own sandbox but the same install directory and package, so its
  // traces can be told apart from the first one's.
  Sandbox secondBox;
  // The first updater's output goes to files so that it can be read while the process is still
  // running.
  const testing::StreamPaths firstStreams{box.path({"first-out.txt"}), box.path({"first-err.txt"})};
  platform::ChildProcess first = testing::startUpdaterExe(
      box, {"--install-dir", install, "--package", package, "--wait-pid", std::to_string(app->pid()), "--restart=false"},
      {}, firstStreams);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Starting the second updater before this message appears could let it take the lock first. The
  // deadline keeps the test from hanging if the message does not come.
  while (!contains(testing::loggerMessages(testing::readText(firstStreams.out)), "Mutex acquired successfully") &&
         std::chrono::steady_clock::now() < deadline) {
    platform::sleepFor(20ms);
  }
  const ProcessResult second = testing::runUpdaterExe(
      secondBox, {"--install-dir", install, "--package", package, "--wait-pid", "0", "--restart=false"});
  // Sampled before the first updater is waited for, since the application has ended by then. If it
  // is still running here, the first updater was still waiting, and holding the lock, when the
  // second one returned.
  const bool firstStillWaiting = processRunning(app->pid());
  // Both processes are waited for before the fatal assertion below, which would otherwise leave
  // the test while they were still running.
  EXPECT_EQ(first.wait().value_or(-1), 0) << testing::readText(firstStreams.out);
  (void)app->wait();

  EXPECT_TRUE(firstStillWaiting);
  EXPECT_EQ(second.status, 1);
  const auto lines = testing::loggerMessages(second.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "FATAL: mutex acquisition failed: another updater instance is already running");
  // The default backup root lies below this folder, so its absence shows that the refused updater
  // did not begin a backup.
  EXPECT_FALSE(platform::pathExists(secondBox.path({"appdata", "Kaldo"})));
  // Only the first updater's work shows.
  expectSameTree(readTree(install), treeAfterApply(before, newRelease()));
  EXPECT_EQ(backups().size(), 1u);
}

}  // namespace
}  // namespace updater::modes_test
