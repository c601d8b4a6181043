#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "base/format.h"
#include "base/paths.h"
#include "platform/file.h"
#include "support/mode_fixture.h"

// The updater killed at moments spread over a whole apply run. Whatever the
// moment, the user must be able to get the former install back and then
// update again: killed before the backup was whole, the install directory
// is untouched; killed later, restore mode brings back every file from the
// backup.
namespace updater::modes_test {
namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;
using testing::contains;
using testing::readTree;

#ifdef _WIN32
// Wine is slower at everything; fewer trials keep the run short.
constexpr int kBatches = 2;
constexpr int kTrialsPerBatch = 4;
#else
constexpr int kBatches = 4;
constexpr int kTrialsPerBatch = 6;
#endif
constexpr int kTrials = kBatches * kTrialsPerBatch;
constexpr Millis kEndPause{500};

// A few hundred files in nested folders, from a kilobyte to a few hundred.
Tree realisticInstall() {
  Tree tree = {{"KALDO.exe", fakeAppImage(2 * kMiB, "version 1.0")}, {"_app_data/", ""},
               {"_app_data/settings.json", "{\"theme\": \"dark\"}"}};
  for (int i = 0; i < 320; ++i) {
    const std::size_t size = 1024 + static_cast<std::size_t>((i * 7919) % 160) * 1024;
    tree.emplace_back(fmt::format("lib/module{:02}/part{:03}.dat", i % 16, i), testing::sampleContent(size, i));
  }
  return testing::sorted(tree);
}

// Two files in three change, twenty are new.
std::vector<ReleaseFile> realisticRelease(const Tree& install) {
  std::vector<ReleaseFile> release = {{"KALDO.exe", fakeAppImage(2 * kMiB, "version 1.1")}};
  int i = 0;
  for (const auto& [name, content] : install) {
    if (!name.starts_with("lib/") || name.ends_with("/")) continue;
    if (i++ % 3 != 0) release.push_back({name, testing::sampleContent(content.size() + 100, 100000 + i)});
  }
  for (int n = 0; n < 20; ++n) release.push_back({fmt::format("lib/new/extra{:02}.dat", n), testing::sampleContent(8192, 200000 + n)});
  return release;
}

std::string phaseOf(const std::vector<std::string>& lines) {
  std::string phase = "start-up";
  for (const auto& line : lines) {
    if (line == "=== BACKUP PHASE ===") phase = "backup";
    if (line == "Backup completed successfully") phase = "after backup";
    if (line == "=== EXTRACTION PHASE ===") phase = "extraction";
    if (line == "=== PRE-SWAP VALIDATION ===") phase = "validation";
    if (line == "=== APPLICATION PHASE ===") phase = "application";
    if (line == "Update applied successfully") phase = "after application";
  }
  return phase;
}

class CrashSafetyE2E : public ModeE2E, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    planned = realisticInstall();
    release = realisticRelease(planned);
    freshInstall();
    original = readTree(install);  // with its folders
    updated = withoutSuffixes(treeAfterApply(original, release), {".old"});
    testing::writeText(package, releaseArchive(release, true));
  }

  void freshInstall() {
    ASSERT_TRUE(platform::removeTree(install));
    testing::makeTree(install, planned);
    (void)platform::makeExecutable(paths::join({install, "KALDO.exe"}));
  }

  std::vector<std::string> applyArgs(const std::string& backupDir, const std::string& log) const {
    return {"--install-dir", install, "--package", package, "--wait-pid", "0", "--restart=false", "--relocated",
            "--backup-dir", backupDir, "--log", log};
  }

  Tree planned, original, updated;
  std::vector<ReleaseFile> release;
};

TEST_P(CrashSafetyE2E, KilledAnywhereTheInstallCanBeRestoredAndUpdated) {
  const int batch = GetParam();
  // How long a whole run works, less its pause at the end.
  freshInstall();
  const auto measuredFrom = std::chrono::steady_clock::now();
  const ProcessResult whole = run(applyArgs(box.path({"measure backup"}), box.path({"measure.log"})));
  const auto runTime = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - measuredFrom) - kEndPause;
  ASSERT_EQ(whole.status, 0) << whole.out;
  expectSameTree(withoutSuffixes(readTree(install), {".old"}), updated);
  std::cout << fmt::format("uncut run: {} ms of work\n", runTime.count());

  for (int k = 0; k < kTrialsPerBatch; ++k) {
    const int trial = batch + k * kBatches;  // batches interleave over the run
    const double fraction = (trial + 0.5) / kTrials;
    const Millis killAt{static_cast<long long>(static_cast<double>(runTime.count()) * fraction)};
    SCOPED_TRACE(fmt::format("trial {} killed at {} ms", trial, killAt.count()));
    freshInstall();
    const std::string backupDir = box.path({fmt::format("backup {}", trial)});
    const std::string log = box.path({fmt::format("trial {}.log", trial)});

    platform::ChildProcess updater = testing::startUpdaterExe(box, applyArgs(backupDir, log));
    std::this_thread::sleep_for(killAt);
    terminatePid(updater.pid());
    const int status = updater.wait().value_or(-1);
    // Killed early enough, the run has not opened its log yet.
    const auto lines =
        platform::pathExists(log) ? testing::loggerMessages(testing::readText(log)) : std::vector<std::string>{};
    const std::string phase = phaseOf(lines);
    const bool backupWhole = contains(lines, "Backup completed successfully");
    std::string outcome;

    if (status == 0) {
      outcome = "the run had ended";
    } else if (!backupWhole) {
      // Only the preflight's probe may be left over from a cut preflight.
      expectSameTree(withoutSuffixes(readTree(install), {".update_probe"}), original);
      outcome = "install untouched";
      if (platform::pathExists(backupDir)) {
        const ProcessResult r = restore(backupDir);
        const auto restoreLines = messages(r);
        if (r.status == 1) {
          EXPECT_EQ(restoreLines.back(),
                    "FATAL: backup directory is incomplete (its backup run was interrupted): " + backupDir);
          outcome += ", restore refused the partial backup";
        } else {
          EXPECT_EQ(r.status, 0) << r.out;
          outcome += ", restore ran";
        }
        expectSameTree(withoutSuffixes(readTree(install), {".update_probe"}), original);
      }
    } else {
      const ProcessResult r = restore(backupDir);
      EXPECT_EQ(r.status, 0) << r.out;
      expectSameTree(readTree(install), original);
      outcome = "restored exactly";
    }

    const ProcessResult again = run(applyArgs(box.path({fmt::format("backup {} again", trial)}), log + ".again"));
    EXPECT_EQ(again.status, 0) << (messages(again).empty() ? again.out : messages(again).back());
    expectSameTree(withoutSuffixes(readTree(install), {".old", ".update_probe"}), updated);
    std::cout << fmt::format("trial {:2}: killed at {:5} ms ({:3.0f}%) in {:17} -> {}; a new update succeeded\n", trial,
                             killAt.count(), fraction * 100, phase, outcome);
  }
}

INSTANTIATE_TEST_SUITE_P(Batches, CrashSafetyE2E, ::testing::Range(0, kBatches));

}  // namespace
}  // namespace updater::modes_test
