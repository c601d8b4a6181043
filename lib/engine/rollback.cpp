#include "engine/rollback.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/paths.h"
#include "engine/copy_tree.h"
#include "platform/file_system.h"
#include "platform/long_path.h"
#include "platform/unicode.h"

namespace updater {
namespace {

// Removes `path` (not followed when it is a link) with everything below it
// except service directories and service files; a directory that still holds
// something afterwards stays. Failures leave the entry as it is.
void removeSparingServiceEntries(const std::string& path, const std::string& name, const EngineIo& io) {
  auto info = io.fs.lstat(path);
  if (!info) return;
  if (!info->isDirectory()) {
    if (!isServiceFileName(name)) (void)io.fs.remove(path);
    return;
  }
  if (isServiceDirectoryName(name)) return;
  if (auto names = io.fs.listNames(path)) {
    for (const std::string& child : *names) removeSparingServiceEntries(paths::join({path, child}), child, io);
  }
  // Fails, as it should, when something was spared or resisted.
  (void)io.fs.remove(path);
}

// Whether the removal before a restore would take this top-level entry.
bool removedByRestore(const platform::DirEntry& entry) {
  if (platform::equalFold(entry.name, "Updater.exe")) return false;
  if (!entry.info) return true;
  return entry.info->isDirectory() ? !isServiceDirectoryName(entry.name) : !isServiceFileName(entry.name);
}

}  // namespace

Status checkRestoreTarget(const std::string& installDirectory, const std::string& backupDirectory,
                          const EngineIo& io) {
  auto installed = io.fs.listEntries(longPath(installDirectory));
  // Nothing there to lose: the restore itself reports a folder it cannot use.
  if (!installed) return {};
  if (std::none_of(installed->begin(), installed->end(), removedByRestore)) return {};
  auto backedUp = io.fs.listNames(longPath(backupDirectory));
  if (!backedUp) return fail(backedUp.error());
  // Only names that the restore would replace count: an Updater.exe beside
  // a user's files (a Downloads folder) shows nothing.
  for (const platform::DirEntry& entry : *installed) {
    if (!removedByRestore(entry)) continue;
    for (const std::string& name : *backedUp) {
      if (platform::sameFileName(entry.name, name)) return {};
    }
  }
  return fail(fmt::format(
      "{} holds files, but none of the names at the top of the backup {}: it does not look like an installation of "
      "it, and a restore would delete what it holds",
      installDirectory, backupDirectory));
}

Status rollback(const std::string& installDirectory, const std::string& backupDirectory, Logger& logger,
                const EngineIo& io) {
  ULOG(logger, "ROLLBACK: Reading install directory...");
  const std::string install = longPath(installDirectory);
  auto names = io.fs.listNames(install);
  if (!names) return fail(names.error());

  ULOG(logger, "ROLLBACK: Removing {} entries from install directory...", names->size());
  for (const std::string& name : *names) {
    if (platform::equalFold(name, "Updater.exe")) {
      ULOG(logger, "  ROLLBACK: Skipping Updater.exe (self)");
      continue;
    }
    removeSparingServiceEntries(paths::join({install, name}), name, io);
  }

  ULOG(logger, "ROLLBACK: Restoring from backup: {}", backupDirectory);
  return copyTree(backupDirectory, installDirectory, logger, io);
}

}  // namespace updater
