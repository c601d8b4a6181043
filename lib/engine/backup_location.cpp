/*
 * Names, finds and checks the folders that backups are written to, and runs the marked copy. Names
 * come from the UTC time in one fixed format, which newestBackupIn relies on to recognise and
 * order them. Placement checks first turn both paths into resolved forms and then compare them as
 * text, so pathOverlap itself does not touch the disk. The marker lies beside the backup folder,
 * not in it, and newBackupDirectory treats either one as a taken name.
 */
#include "engine/backup_location.h"

#include <fmt/format.h>

#include "base/paths.h"
#include "engine/copy_tree.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/long_path.h"
#include "platform/unicode.h"

namespace updater {

std::string backupRoot() {
  const std::string appData = platform::getEnvOrEmpty("APPDATA");
  return appData.empty() ? paths::join({"Kaldo", "updates", "backup"})
                         : paths::join({appData, "Kaldo", "updates", "backup"});
}

std::string whereBackupsGo() {
  if (platform::getEnvOrEmpty("APPDATA").empty()) {
    return "backups go below the working directory while APPDATA is unset: set APPDATA, or name a folder with "
           "--backup-dir";
  }
  return "backups go below APPDATA: set APPDATA to another folder, or name one with --backup-dir";
}

// Each field is padded with zeros to a fixed width, so names sort as text in the order of their
// times: 09:05:07 becomes 090507 and comes before 101500. newestBackupIn compares names this way.
std::string backupDirectoryName(const platform::CivilTime& t) {
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string generatedBackupDirectory(const platform::CivilTime& utc) {
  return paths::join({backupRoot(), backupDirectoryName(utc)});
}

namespace {

// Whether `inner` lies below `outer`; both clean, so only a root (such as
// "/") ends with the separator.
bool lies(std::string_view inner, std::string_view outer, char separator) {
  if (outer.empty() || inner.size() <= outer.size() || !inner.starts_with(outer)) return false;
  // The character after the prefix must be a separator: "/a/bc" starts with "/a/b", but inner[4]
  // is 'c', so it is a sibling and not inside. The root "/" already ends with the separator, so a
  // longer path that starts with it needs no further test.
  return outer.back() == separator || inner[outer.size()] == separator;
}

// The form to name: absolute and clean, without the long-path prefix (which
// names the same path).
Expected<std::string> named(const std::string& path) {
  auto absolute = platform::absolutePath(path);
  if (!absolute) return absolute;
  return paths::withoutLongPathPrefix(*absolute);
}

}  // namespace

PathOverlap pathOverlap(std::string_view first, std::string_view second, bool ignoreCase, char separator) {
  const std::string a = ignoreCase ? platform::toLower(first) : std::string(first);
  const std::string b = ignoreCase ? platform::toLower(second) : std::string(second);
  if (a == b) return PathOverlap::Same;
  if (lies(a, b, separator)) return PathOverlap::FirstInsideSecond;
  if (lies(b, a, separator)) return PathOverlap::SecondInsideFirst;
  return PathOverlap::Apart;
}

Expected<ResolvedFolder> resolveFolder(const std::string& path) {
  auto name = named(path);
  if (!name) return fail(name.error());
  auto resolved = platform::resolvedPath(*name);
  if (!resolved) return fail(resolved.error());
  return ResolvedFolder{std::move(*name), std::move(*resolved)};
}

std::string ResolvedFolder::shown() const {
  // Compared by the platform's rules, so where letter case is ignored, a path that differs only in
  // case is not shown as leading elsewhere.
  if (pathOverlap(named, path, platform::fileNamesIgnoreCase(), paths::kSeparator) == PathOverlap::Same) return named;
  return fmt::format("{} (which leads to {})", named, path);
}

Status checkBackupPlacement(const ResolvedFolder& install, const ResolvedFolder& backup) {
  // The backup goes in first, so FirstInsideSecond means the backup lies inside the install;
  // swapping the arguments would swap the two messages below.
  switch (pathOverlap(backup.path, install.path, platform::fileNamesIgnoreCase(), paths::kSeparator)) {
    case PathOverlap::Same:
      return fail(fmt::format("{} is the install directory", backup.shown()));
    case PathOverlap::FirstInsideSecond:
      return fail(fmt::format("{} lies inside the install directory {}", backup.shown(), install.shown()));
    case PathOverlap::SecondInsideFirst:
      return fail(fmt::format("the install directory {} lies inside {}", install.shown(), backup.shown()));
    case PathOverlap::Apart:
      break;
  }
  return {};
}

Status checkBackupPlacement(const std::string& installDir, const std::string& backupDirectory) {
  auto install = resolveFolder(installDir);
  if (!install) return fail(install.error());
  auto backup = resolveFolder(backupDirectory);
  if (!backup) return fail(backup.error());
  return checkBackupPlacement(*install, *backup);
}

std::string backupIncompleteMarker(const std::string& backupDirectory) { return backupDirectory + ".incomplete"; }

namespace {

// "20261004T072758Z": what backupDirectoryName makes.
bool isBackupName(std::string_view name) {
  // Eight digits, 'T' at index 8, six digits and 'Z' at index 15 make 16 characters. Only this
  // shape is checked, not whether the digits form a real date.
  if (name.size() != 16 || name[8] != 'T' || name[15] != 'Z') return false;
  for (std::size_t i = 0; i < 15; ++i) {
    if (i != 8 && (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> newestBackupIn(const std::string& folder, const EngineIo& io) {
  auto entries = io.fs.listEntries(longPath(folder));
  if (!entries) return std::nullopt;
  std::optional<std::string> newest;
  for (const platform::DirEntry& entry : *entries) {
    const std::string_view name = entry.name;
    // 11 is the length of ".incomplete": of the 27 characters in "20261004T072758Z.incomplete" the
    // first 16 remain to be checked as a backup name.
    if (name.ends_with(".incomplete") && isBackupName(name.substr(0, name.size() - 11))) continue;
    // A link beside them ("latest") is a common convention.
    if (entry.info && entry.info->kind == platform::EntryKind::Symlink) continue;
    // A single other entry, or one whose info is absent, rules out the whole folder, even when
    // backup names were already found.
    if (!entry.info || !entry.info->isDirectory() || !isBackupName(name)) return std::nullopt;
    if (!newest || name > *newest) newest = std::string(name);
  }
  return newest;
}

std::string newBackupDirectory(const std::string& root, Logger& logger, const EngineIo& io) {
  for (;;) {
    const platform::CivilTime now = io.clock.utcNow();
    const std::string directory = paths::join({root, backupDirectoryName(now)});
    // lstat looks at the entry itself, so even a link whose target is gone counts as a taken name.
    const bool taken = io.fs.lstat(longPath(directory)) || io.fs.lstat(longPath(backupIncompleteMarker(directory)));
    if (!taken) return directory;
    ULOG(logger, "Backup folder {} holds the backup of an earlier run in the same second: waiting for the next second",
         directory);
    // Sleeps for what is left of the current second: at 250 ms that is 750 ms. The loop then reads
    // the clock and checks both names anew, so waking early only costs another round.
    io.clock.sleep(std::chrono::milliseconds(1000 - now.millisecond));
  }
}

namespace {

// The marker reaches the disk before the first file of the backup can: after
// a power cut, a partial backup without it would pass for a whole one.
Status writeMarker(const std::string& marker, const EngineIo& io) {
  auto file = io.fs.create(marker);
  if (!file) return fail(file.error());
  if (auto written = file->write("backup in progress\n"); !written) return written;
  if (auto flushed = io.fs.flush(*file); !flushed) return flushed;
  if (auto closed = file->close(); !closed) return closed;
  return io.fs.flushVolume(marker);
}

}  // namespace

Status copyMarkedBackup(const std::string& installDir, const std::string& backupDirectory, Logger& logger,
                        const EngineIo& io) {
  const std::string marker = backupIncompleteMarker(backupDirectory);
  if (auto marked = writeMarker(longPath(marker), io); !marked) {
    ULOG(logger, "WARNING: could not mark backup as in progress: {}", marked.error());
  }
  if (auto copied = copyTree(installDir, backupDirectory, logger, io); !copied) return copied;
  // A marker that is not found needs no warning: it may never have been written, since a failed
  // writeMarker does not stop the copy.
  if (auto unmarked = io.fs.remove(longPath(marker)); !unmarked && !errorIs(unmarked.error(), ErrorKind::NotFound)) {
    ULOG(logger, "WARNING: could not remove backup marker {}: {}", marker, unmarked.error());
  }
  return {};
}

}  // namespace updater
