#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "engine/apply_update.h"
#include "engine/backup_location.h"
#include "engine/copy_tree.h"
#include "engine/rollback.h"
#include "platform/long_path.h"
#include "platform/process.h"
#include "process/start_app.h"
#include "process/terminate.h"
#include "process/wait_process.h"
#include "run/mode_support.h"
#include "run/modes.h"
#include "run/relocation.h"

namespace updater {
namespace {

constexpr std::chrono::milliseconds kEndPause{300};

// A failed restart does not undo a good restore: it is only reported.
void restartAfterRestore(Logger& log, const std::string& installDir) {
  const std::string target = paths::join({installDir, std::string(kAppImageName)});
  if (auto info = platform::systemFileSystem().stat(target); !info) {
    ULOG(log, "WARNING: restart target not found after restore: {} ({})", target, info.error());
    return;
  }
  auto started = startApplication(target, installDir);
  if (!started) {
    ULOG(log, "WARNING: restart after restore failed: {}", started.error());
    return;
  }
  ULOG(log, "Restarted KALDO (PID: {}) after self-healing restore", *started);
}

// A restore empties the install directory before it copies the backup in,
// so every mistake that would leave it empty, or delete the backup with it,
// stops the run before the lock and before anything is touched. Both
// folders are compared as what they are, links resolved.
void refuseDestructiveRestore(Logger& log, const ResolvedFolder& install, const ResolvedFolder& backup) {
  if (paths::isRoot(longPath(install.path))) {
    UFATAL(log, "FATAL: install directory is the root of a volume, refusing to empty it: {}", install.shown());
  }
  if (auto placed = checkBackupPlacement(install, backup); !placed) {
    UFATAL(log, "FATAL: unsafe backup directory: {}", placed.error());
  }
  // The folder that holds the backups (an easy slip) would be copied into
  // the install whole, each backup a subfolder.
  if (auto newest = newestBackupIn(backup.path)) {
    UFATAL(log, "FATAL: backup directory holds backups, not the files of one: {}; name one of them, such as the newest: {}",
           backup.named, paths::join({backup.named, *newest}));
  }
  // An empty or mistyped folder would restore nothing, and a folder that
  // cannot be read whole would stop the copy half-way: both after the
  // install was emptied.
  auto files = countCopiedFiles(backup.path);
  if (!files) UFATAL(log, "FATAL: backup directory cannot be read: {}", files.error());
  if (*files == 0) UFATAL(log, "FATAL: backup directory holds no files to restore: {}", backup.named);
  // A mistyped install directory (a home folder, say) would lose whatever
  // it holds.
  if (auto target = checkRestoreTarget(install.path, backup.path); !target) {
    UFATAL(log, "FATAL: install directory is no installation of this backup: {}", target.error());
  }
  // The install's links stay through a restore: a backup's folder where one
  // stands would be restored into the folder it leads to.
  if (auto safe = refuseWritesThroughLinks(backup.path, install.path); !safe) {
    UFATAL(log, "FATAL: Restore refused: {}", safe.error());
  }
}

}  // namespace

int runRestoreMode(RunContext& run) {
  if (auto handedOver = relocateIfInstalled(run.args, run.options, run.logger, run.early)) {
    platform::exitProcess(*handedOver);
  }
  Logger& log = run.logger;
  if (trimSpace(run.options.backupDir).empty()) UFATAL(log, "FATAL: --backup-dir is required for --mode restore");
  const std::string installDir = paths::clean(run.options.installDir);
  const std::string backupDir = paths::clean(run.options.backupDir);

  ULOG(log, "=== SELF-HEALING RESTORE MODE ===");
  ULOG(log, "Install Dir: {}", installDir);
  ULOG(log, "Restoring from backup: {}", backupDir);
  earlyLog(run.early, "RESTORE MODE: install={} backup={}", installDir, backupDir);

  auto& fs = platform::systemFileSystem();
  auto info = fs.stat(backupDir);
  if (!info || !info->isDirectory()) {
    UFATAL(log, "FATAL: backup directory not found or not a directory: {} ({})", backupDir,
           errorText(info ? nullptr : &info.error()));
  }
  // From here on both are the folders they lead to: a backup reached
  // through a link ("backups/latest") is restored from its own folder.
  const ResolvedFolder backup = resolveFolderOrStop(run, backupDir, "Backup directory");
  const ResolvedFolder install = resolveFolderOrStop(run, installDir, "Install directory");
  // A backup whose copy was cut short holds only part of the install: the
  // removal that comes first would lose the rest. Its marker lies beside
  // the backup's own folder.
  for (const std::string& folder : {backup.path, backup.named}) {
    if (fs.lstat(longPath(backupIncompleteMarker(folder)))) {
      UFATAL(log, "FATAL: backup directory is incomplete (its backup run was interrupted): {}", backupDir);
    }
  }

  refuseDestructiveRestore(log, install, backup);

  HeldLock lock(run);
  const std::int64_t waitPid = run.options.waitPid;
  if (waitPid > 0) {
    ULOG(log, "Waiting for PID {} to exit (timeout: 120s)...", waitPid);
    if (auto ended = waitForProcess(waitPid, kWaitTimeout, log); !ended) {
      ULOG(log, "WARNING: wait for PID {} timed out ({}) — proceeding with force-terminate", waitPid, ended.error());
    } else {
      platform::sleepFor(kDrainPause);
    }
  }
  forceTerminateByName(kAppImageName, kTerminateDrain, log);

  ULOG(log, "=== RESTORE PHASE ===");
  if (auto restored = rollback(install.path, backup.path, log); !restored) {
    UFATAL(log, "FATAL: Restore failed: {}", restored.error());
  }
  ULOG(log, "Restore completed successfully — install dir now matches backup {}", backupDir);
  if (run.options.restart) restartAfterRestore(log, install.path);

  ULOG(log, "=== SELF-HEALING RESTORE COMPLETE ===");
  earlyLog(run.early, "=== RESTORE COMPLETE ===");
  platform::sleepFor(kEndPause);
  lock.release();
  closeLogs(run);
  return 0;
}

}  // namespace updater
