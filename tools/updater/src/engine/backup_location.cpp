/*
 * Chooses where backups go and copies an installation there with a marker file beside it. The
 * marker is written before copyTree starts and removed only after it succeeds, so an interrupted
 * copy can be recognised by what is left.
 */
#include "engine/backup_location.h"

#include <fmt/format.h>

#include "base/paths.h"
#include "engine/copy_tree.h"
#include "engine/long_path.h"
#include "platform/env.h"
#include "platform/file.h"

namespace updater {

std::string backupRoot() {
  const std::string appData = platform::getEnvOrEmpty("APPDATA");
  return appData.empty() ? paths::join({"Kaldo", "updates", "backup"})
                         : paths::join({appData, "Kaldo", "updates", "backup"});
}

// Zero padding gives each part a fixed width, so names sort by time: 5 March 2026, 07:02:09
// becomes "20260305T070209Z".
std::string generatedBackupDirectory(const platform::CivilTime& t) {
  return paths::join({backupRoot(), fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", t.year, t.month, t.day, t.hour,
                                                t.minute, t.second)});
}

// The suffix is added to the directory's own name, which puts the marker next to the backup and
// not among its files.
std::string backupIncompleteMarker(const std::string& backupDirectory) { return backupDirectory + ".incomplete"; }

Status copyMarkedBackup(const std::string& installDir, const std::string& backupDirectory, Logger& logger,
                        const EngineIo& io) {
  const std::string marker = backupIncompleteMarker(backupDirectory);
  if (auto marked = platform::writeFile(longPath(marker), "backup in progress\n"); !marked) {
    ULOG(logger, "WARNING: could not mark backup as in progress: {}", marked.error());
  }
  if (auto copied = copyTree(installDir, backupDirectory, logger, io); !copied) return copied;
  // NotFound is no cause for a warning: the marker may never have been written, as a failure to
  // write it does not stop the copy.
  if (auto unmarked = io.fs.remove(longPath(marker)); !unmarked && !errorIs(unmarked.error(), ErrorKind::NotFound)) {
    ULOG(logger, "WARNING: could not remove backup marker {}: {}", marker, unmarked.error());
  }
  return {};
}

}  // namespace updater
