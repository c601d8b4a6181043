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
  if (pathOverlap(named, path, platform::fileNamesIgnoreCase(), paths::kSeparator) == PathOverlap::Same) return named;
  return fmt::format("{} (which leads to {})", named, path);
}

Status checkBackupPlacement(const ResolvedFolder& install, const ResolvedFolder& backup) {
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
  if (auto unmarked = io.fs.remove(longPath(marker)); !unmarked && !errorIs(unmarked.error(), ErrorKind::NotFound)) {
    ULOG(logger, "WARNING: could not remove backup marker {}: {}", marker, unmarked.error());
  }
  return {};
}

}  // namespace updater
