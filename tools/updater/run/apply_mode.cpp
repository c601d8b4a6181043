#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "bootstrap/manifest.h"
#include "bootstrap/release_record.h"
#include "crypto/file_digest.h"
#include "crypto/signature.h"
#include "engine/apply_update.h"
#include "engine/backup_location.h"
#include "engine/checks.h"
#include "engine/rollback.h"
#include "engine/swap_out.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/long_path.h"
#include "platform/process.h"
#include "process/start_app.h"
#include "process/terminate.h"
#include "process/wait_process.h"
#include "run/mode_support.h"
#include "run/modes.h"
#include "run/relocation.h"
#include "zip/unzip.h"

namespace updater {
namespace {

constexpr std::uint64_t kMegabyte = 1048576;
constexpr std::chrono::milliseconds kEndPause{500};

// The archive as the caller named it: it must exist, be a file and hold at
// least a megabyte, since a cut-off download is the usual way to get here
// with a broken one.
void checkPackage(RunContext& run) {
  const std::string& package = run.options.package;
  auto info = platform::systemFileSystem().stat(package);
  if (!info) {
    if (errorIs(info.error(), ErrorKind::NotFound)) UFATAL(run.logger, "package file not found: {}", package);
    UFATAL(run.logger, "cannot stat package: {}", info.error());
  }
  if (info->isDirectory()) UFATAL(run.logger, "package path is a directory: {}", package);
  const double megabytes = static_cast<double>(info->size) / static_cast<double>(kMegabyte);
  if (megabytes < 1.0) {
    UFATAL(run.logger, "FATAL: package too small ({:.2f} MB), possibly corrupted or incomplete", megabytes);
  }
  ULOG(run.logger, "Package validated: {} ({:.2f} MB)", package, megabytes);
}

// Under a release key nothing unsigned is installed, in this mode either:
// the package's signature ("<package>.sig", as kaldo-release pack --sign
// writes it beside the archive) is checked over its exact bytes before
// anything is touched. They are read through the handle that the extraction
// then reads alone, which nobody may change meanwhile on Windows.
platform::File openSignedPackage(RunContext& run, const std::string& package) {
  auto& fs = platform::systemFileSystem();
  const std::string signaturePath = package + ".sig";
  auto refuse = [&](const Error& why) {
    UFATAL(run.logger, "FATAL: package signature check failed ({}): {}", signaturePath, why);
  };
  auto opened = fs.openReadDenyWrite(longPath(package));
  if (!opened) refuse(opened.error());
  auto digest = crypto::sha256FileDigest(*opened);
  if (!digest) refuse(digest.error());
  auto signature = platform::readSmallFile(fs, longPath(signaturePath), kSignatureLimit);
  if (!signature) refuse(signature.error());
  if (auto verified = crypto::verifyDigestSignature(run.releaseKey, *digest, *signature); !verified) {
    refuse(verified.error());
  }
  ULOG(run.logger, "Package signature verified: {}", signaturePath);
  return std::move(*opened);
}

// Where the backup goes, settled before the lock: the caller's folder, or
// the one to be named by the time under the generated backups' root, both
// resolved through links.
struct BackupPlan {
  ResolvedFolder folder;   // the caller's folder, or the root of generated ones
  bool generated = false;  // the name under the root comes when the copy starts
};

// Before the lock and before anything is touched: a backup directory that is
// the install directory, lies inside it or holds it would copy the install
// into itself, and a rollback from it would delete its own source. A
// generated backup lies where the one chosen later will: under the same root.
BackupPlan planBackup(RunContext& run, const ResolvedFolder& install) {
  BackupPlan plan;
  plan.generated = trimSpace(run.options.backupDir).empty();
  plan.folder = resolveFolderOrStop(run, plan.generated ? backupRoot() : paths::clean(run.options.backupDir),
                                    plan.generated ? "Backup root" : "Backup directory");
  ResolvedFolder planned = plan.folder;
  if (plan.generated) {
    const std::string name = backupDirectoryName(platform::utcNow());
    planned = {paths::join({planned.named, name}), paths::join({planned.path, name})};
  }
  if (auto placed = checkBackupPlacement(install, planned); !placed) {
    if (plan.generated) UFATAL(run.logger, "FATAL: unsafe backup directory: {} ({})", placed.error(), whereBackupsGo());
    UFATAL(run.logger, "FATAL: unsafe backup directory: {}", placed.error());
  }
  return plan;
}

std::string chooseBackupDirectory(RunContext& run, const BackupPlan& plan) {
  auto& fs = platform::systemFileSystem();
  if (!plan.generated) {
    // The copy creates what it needs and fails when it cannot.
    (void)fs.createDirectories(longPath(paths::dir(plan.folder.path)));
    ULOG(run.logger, "Using caller-supplied backup directory: {}", plan.folder.path);
    return plan.folder.path;
  }
  (void)fs.createDirectories(longPath(plan.folder.path));
  return newBackupDirectory(plan.folder.path, run.logger);
}

void backUp(RunContext& run, const std::string& installDir, const std::string& backupDir) {
  ULOG(run.logger, "=== BACKUP PHASE ===");
  ULOG(run.logger, "Backing up {} → {}", installDir, backupDir);
  // Until the copy is whole, the marker beside the backup tells a later
  // restore that it must not take this directory for the install's state.
  if (auto copied = copyMarkedBackup(installDir, backupDir, run.logger); !copied) {
    UFATAL(run.logger, "FATAL: Backup failed: {}", copied.error());
  }
  ULOG(run.logger, "Backup completed successfully");
}

void restartApplication(RunContext& run, const std::string& installDir) {
  const std::string target = paths::join({installDir, std::string(kAppImageName)});
  ULOG(run.logger, "Checking if restart target exists: {}", target);
  earlyLog(run.early, "  exe target: {}", target);
  if (auto info = platform::systemFileSystem().stat(target); !info) {
    earlyLog(run.early, "FATAL: restart target not found: {}", info.error());
    UFATAL(run.logger, "FATAL: Restart target not found: {}", info.error());
  }
  ULOG(run.logger, "Starting {} with working directory {}", target, installDir);
  auto started = startApplication(target, installDir);
  if (!started) {
    earlyLog(run.early, "FATAL: could not start the application: {}", started.error());
    UFATAL(run.logger, "FATAL: Restart failed: {}", started.error());
  }
  earlyLog(run.early, "RESTART PHASE OK: KALDO started with PID {}", *started);
  ULOG(run.logger, "Successfully started KALDO (PID: {})", *started);
}

}  // namespace

int runApplyMode(RunContext& run) {
  if (auto handedOver = relocateIfInstalled(run.args, run.options, run.logger, run.early)) {
    platform::exitProcess(*handedOver);
  }
  Logger& log = run.logger;
  checkPackage(run);
  std::optional<platform::File> signedPackage;
  if (!run.releaseKey.empty()) signedPackage = openSignedPackage(run, paths::clean(run.options.package));
  // The run works on the folders that the paths lead to, links resolved.
  const ResolvedFolder install = resolveFolderOrStop(run, paths::clean(run.options.installDir), "Install directory");
  const BackupPlan backupPlan = planBackup(run, install);
  HeldLock lock(run);

  const std::string installDir = install.path;
  const std::string package = paths::clean(run.options.package);
  ULOG(log, "Cleaned paths - Install: {}, Package: {}", paths::clean(run.options.installDir), package);

  ULOG(log, "Running preflight checks on install directory...");
  if (auto ok = preflightInstall(installDir, log); !ok) UFATAL(log, "FATAL: preflight failed: {}", ok.error());
  ULOG(log, "Preflight checks passed");

  ULOG(log, "Cleaning up stale .old files from previous runs...");
  const int stale = cleanupOldFiles(installDir, log);
  if (stale < 1) {
    ULOG(log, "No stale .old files found");
  } else {
    ULOG(log, "Cleaned up {} stale .old file(s) from previous run", stale);
  }

  const std::int64_t waitPid = run.options.waitPid;
  if (waitPid < 1) {
    earlyLog(run.early, "WAIT PHASE: skipped (waitPID=0)");
  } else {
    earlyLog(run.early, "WAIT PHASE: waiting for PID {} to exit (timeout 120s)...", waitPid);
    ULOG(log, "Waiting for PID {} to exit (timeout: 120s)...", waitPid);
    if (auto ended = waitForProcess(waitPid, kWaitTimeout, log); !ended) {
      earlyLog(run.early, "FATAL: waitForProcess PID={} failed: {}", waitPid, ended.error());
      UFATAL(log, "FATAL: KALDO still running after timeout — aborting update: {}", ended.error());
    }
    earlyLog(run.early, "WAIT PHASE OK: PID {} exited, sleeping 2s for initial handle drain", waitPid);
    ULOG(log, "PID {} exited — waiting 2s for initial handle drain...", waitPid);
    platform::sleepFor(kDrainPause);
    earlyLog(run.early, "WAIT PHASE: initial drain done");
  }

  earlyLog(run.early, "FORCE-TERMINATE PHASE: killing residual KALDO.exe");
  forceTerminateByName(kAppImageName, kTerminateDrain, log);
  earlyLog(run.early, "FORCE-TERMINATE PHASE: complete");

  const std::string backupDir = chooseBackupDirectory(run, backupPlan);
  backUp(run, installDir, backupDir);

  ULOG(log, "=== EXTRACTION PHASE ===");
  const auto temp = platform::tempDir();
  if (!temp) UFATAL(log, "FATAL: Staging temp dir creation failed: {}", temp.error());
  auto staging = StagingDirectory::create(*temp, run.cleanups);
  if (!staging) UFATAL(log, "FATAL: Staging temp dir creation failed: {}", staging.error());
  const std::string& stagingDir = (*staging)->path();
  ULOG(log, "Created staging directory: {}", stagingDir);
  ULOG(log, "Extracting {} → {}", package, stagingDir);
  if (auto extracted = signedPackage ? unzip(*signedPackage, stagingDir, log) : unzip(package, stagingDir, log);
      !extracted) {
    UFATAL(log, "FATAL: Extract failed: {}", extracted.error());
  }
  ULOG(log, "Extraction completed successfully");

  ULOG(log, "=== PRE-SWAP VALIDATION ===");
  ULOG(log, "Validating extracted files before applying update...");
  if (auto valid = validateExtractedFiles(stagingDir, log); !valid) {
    ULOG(log, "ERROR: Pre-swap validation failed: {}", valid.error());
    ULOG(log, "ABORTING UPDATE: Will not replace working files with broken/incomplete binaries");
    ULOG(log, "FATAL: Update aborted due to validation failure");
    platform::sleepFor(kEndPause);
    platform::exitProcess(1);
  }
  ULOG(log, "Pre-swap validation passed — extracted files are valid");

  ULOG(log, "=== APPLICATION PHASE ===");
  ULOG(log, "Applying update to {}", installDir);
  // Before anything of the install changes: a link where the release writes
  // would take its files into the folder it leads to.
  if (auto safe = refuseWritesThroughLinks(stagingDir, installDir); !safe) {
    UFATAL(log, "FATAL: Update refused, nothing changed: {}", safe.error());
  }
  // This mode is not told which release the package holds: the record of
  // the one before goes with its files (a rollback brings both back), so
  // that it never names a release the install no longer is.
  if (auto removed = removeReleaseRecord(installDir, platform::systemFileSystem()); !removed) {
    UFATAL(log, "FATAL: could not remove the record of the installed release: {}", removed.error());
  }
  if (auto applied = applyUpdate(stagingDir, installDir, log); !applied) {
    ULOG(log, "ERROR: Apply failed: {} — initiating rollback", applied.error());
    if (auto restored = rollback(installDir, backupDir, log); !restored) {
      UFATAL(log, "FATAL: Rollback failed: {} (original error: {})", restored.error(), applied.error());
    }
    UFATAL(log, "FATAL: Update aborted; rollback complete");
  }
  ULOG(log, "Update applied successfully");

  ULOG(log, "=== RESTART PHASE ===");
  earlyLog(run.early, "RESTART PHASE: restart={}", boolText(run.options.restart));
  if (run.options.restart) {
    restartApplication(run, installDir);
  } else {
    earlyLog(run.early, "RESTART PHASE: skipped (--restart=false)");
    ULOG(log, "Restart skipped (--restart=false)");
  }

  ULOG(log, "=== UPDATE COMPLETE ===");
  earlyLog(run.early, "=== UPDATE COMPLETE — updater finished successfully ===");
  ULOG(log, "Updater finished successfully");
  platform::sleepFor(kEndPause);
  (*staging)->remove();
  lock.release();
  closeLogs(run);
  return 0;
}

}  // namespace updater
