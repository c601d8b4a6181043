/*
 * Small steps shared by the updater's modes: holding the updater lock, naming a backup's
 * incomplete marker and closing the logs.
 */
#include "run/mode_support.h"

#include "process/updater_lock.h"
#include "run/logging.h"

namespace updater {

HeldLock::HeldLock(RunContext& run) {
  ULOG(run.logger, "Acquiring updater mutex...");
  auto [release, acquired] = acquireUpdaterMutex();
  release_ = std::move(release);
  // UFATAL does not return, so the lock is held from here on.
  if (!acquired) UFATAL(run.logger, "FATAL: mutex acquisition failed: {}", acquired.error());
  ULOG(run.logger, "Mutex acquired successfully");
  // Registered so that running the cleanups releases the lock too.
  cleanup_.emplace(run.cleanups, "release updater lock", release_);
}

std::string backupIncompleteMarker(const std::string& backupDirectory) {
  return backupDirectory + ".incomplete";
}

void closeLogs(RunContext& run) {
  run.logs.closeMainLog();
  run.early.close();
}

}  // namespace updater
