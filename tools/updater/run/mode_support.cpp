/*
 * Takes the single-instance lock, makes the staging directory, resolves folders and closes the
 * logs for the mode sequences. The lock and the directory register their undo steps in the run's
 * cleanup registry. A failed lock or resolution stops the run, while a failed directory creation
 * goes back to the caller as an error.
 */
#include "run/mode_support.h"

#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/long_path.h"
#include "process/updater_lock.h"
#include "run/logging.h"

namespace updater {

HeldLock::HeldLock(RunContext& run) {
  ULOG(run.logger, "Acquiring updater mutex...");
  auto [release, acquired] = acquireUpdaterMutex();
  release_ = std::move(release);
  if (!acquired) UFATAL(run.logger, "FATAL: mutex acquisition failed: {}", acquired.error());
  ULOG(run.logger, "Mutex acquired successfully");
  // Registered after the check above, so a failed acquisition leaves no release step in the
  // registry.
  cleanup_.emplace(run.cleanups, "release updater lock", release_);
}

StagingDirectory::StagingDirectory(std::string path, CleanupRegistry& cleanups)
    : path_(std::move(path)), cleanup_(cleanups, "remove staging directory", [this] { remove(); }) {}

Expected<std::unique_ptr<StagingDirectory>> StagingDirectory::create(const std::string& tempDir,
                                                                     CleanupRegistry& cleanups) {
  auto made = platform::createUniqueDirectory(tempDir, "kaldo_update_");
  if (!made) return fail(made.error());
  // Built on the heap because the registered cleanup captures `this`; the object must keep its
  // address while that step can run.
  return std::make_unique<StagingDirectory>(*made, cleanups);
}

void StagingDirectory::remove() { (void)platform::systemFileSystem().removeTree(longPath(path_)); }

ResolvedFolder resolveFolderOrStop(RunContext& run, const std::string& path, std::string_view what) {
  auto folder = resolveFolder(path);
  if (!folder) UFATAL(run.logger, "FATAL: cannot resolve {}: {}", path, folder.error());
  if (folder->shown() != folder->named) ULOG(run.logger, "{} {} leads to {}", what, folder->named, folder->path);
  return std::move(*folder);
}

void closeLogs(RunContext& run) {
  run.logs.closeMainLog();
  run.early.close();
}

}  // namespace updater
