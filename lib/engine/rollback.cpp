#include "engine/rollback.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/paths.h"
#include "engine/apply_update.h"
#include "engine/copy_tree.h"
#include "platform/file_system.h"
#include "platform/long_path.h"
#include "platform/unicode.h"

namespace updater {
namespace {

// Removes `path` with everything below it except service directories and
// service files, links and junctions (the install's own, which no backup
// holds) and special files; a directory that still holds something
// afterwards stays. Failures leave the entry as it is.
void removeSparingServiceEntries(const std::string& path, const std::string& name, const EngineIo& io) {
  auto info = io.fs.lstat(path);
  if (!info) return;
  if (info->kind == platform::EntryKind::Symlink || info->kind == platform::EntryKind::Other) return;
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
  switch (entry.info->kind) {
    case platform::EntryKind::Directory:
      return !isServiceDirectoryName(entry.name);
    case platform::EntryKind::File:
      return !isServiceFileName(entry.name);
    case platform::EntryKind::Symlink:
    case platform::EntryKind::Other:
      return false;
  }
  return false;
}

// Whether the removal would take anything of a top-level entry that it does
// not spare: a folder that holds only logs or the user's data loses nothing.
// The walk stops at the first such file.
bool losesSomething(const std::string& path, const platform::DirEntry& entry, const EngineIo& io) {
  if (!removedByRestore(entry)) return false;
  if (!entry.info || !entry.info->isDirectory()) return true;
  bool found = false;
  (void)platform::walk(
      io.fs, path,
      [&](const std::string& at, const platform::FileInfo* info, const Error* error) -> Expected<platform::WalkStep> {
        // What cannot be examined may well be deleted.
        if (error != nullptr || info == nullptr) found = true;
        else if (info->isDirectory()) {
          if (at != path && isServiceDirectoryName(paths::base(at))) return platform::WalkStep::SkipDirectory;
          return platform::WalkStep::Continue;
        } else if (info->kind == platform::EntryKind::File && !isServiceFileName(paths::base(at))) {
          found = true;
        }
        if (found) return fail("found");
        return platform::WalkStep::Continue;
      });
  return found;
}

bool holdsName(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return platform::sameFileName(n, name); });
}

// The release record that bootstrap mode keeps at the install's top.
constexpr std::string_view kReleaseRecordName = ".kaldo-release";
// How many of the entries a refused restore would delete its message names.
constexpr std::size_t kNamedEntries = 5;

}  // namespace

Status checkRestoreTarget(const std::string& installDirectory, const std::string& backupDirectory,
                          const EngineIo& io) {
  auto installed = io.fs.listEntries(longPath(installDirectory));
  // Nothing there to lose: the restore itself reports a folder it cannot use.
  if (!installed) return {};
  // The application or the record of its release says what the folder is.
  std::vector<std::string> names;
  for (const platform::DirEntry& entry : *installed) names.push_back(entry.name);
  if (holdsName(names, "KALDO.exe") || holdsName(names, kReleaseRecordName)) return {};
  std::vector<std::string> removed;
  for (const platform::DirEntry& entry : *installed) {
    if (losesSomething(paths::join({longPath(installDirectory), entry.name}), entry, io)) {
      removed.push_back(entry.name);
    }
  }
  if (removed.empty()) return {};
  auto backedUp = io.fs.listNames(longPath(backupDirectory));
  if (!backedUp) return fail(backedUp.error());
  // Otherwise most of what the restore would delete must be the backup's
  // names: a home folder that happens to hold a readme.txt and a Data
  // folder beside the user's documents is no installation.
  const auto shared = static_cast<std::size_t>(std::count_if(
      removed.begin(), removed.end(), [&](const std::string& name) { return holdsName(*backedUp, name); }));
  if (shared * 2 > removed.size()) return {};
  std::string listed;
  for (std::size_t i = 0; i < removed.size() && i < kNamedEntries; ++i) {
    listed += (i == 0 ? "" : ", ") + removed[i];
  }
  if (removed.size() > kNamedEntries) listed += fmt::format(" and {} more", removed.size() - kNamedEntries);
  return fail(fmt::format(
      "{} does not look like an installation of the backup {} (no KALDO.exe, no release record, and most of what "
      "it holds is not in the backup): a restore would delete {}",
      installDirectory, backupDirectory, listed));
}

Status rollback(const std::string& installDirectory, const std::string& backupDirectory, Logger& logger,
                const EngineIo& io) {
  ULOG(logger, "ROLLBACK: Reading install directory...");
  const std::string install = longPath(installDirectory);
  auto names = io.fs.listNames(install);
  if (!names) return fail(names.error());
  // The links stay, so the backup's files must not land where one leads.
  if (auto safe = refuseWritesThroughLinks(backupDirectory, installDirectory, io); !safe) return safe;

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
