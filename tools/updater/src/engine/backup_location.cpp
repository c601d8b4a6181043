#include "engine/backup_location.h"

#include <fmt/format.h>

#include "base/paths.h"
#include "platform/env.h"

namespace updater {

std::string backupRoot() {
  const std::string appData = platform::getEnvOrEmpty("APPDATA");
  return appData.empty() ? paths::join({"Kaldo", "updates", "backup"})
                         : paths::join({appData, "Kaldo", "updates", "backup"});
}

std::string generatedBackupDirectory(const platform::CivilTime& t) {
  return paths::join({backupRoot(), fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", t.year, t.month, t.day, t.hour,
                                                t.minute, t.second)});
}

std::string backupIncompleteMarker(const std::string& backupDirectory) { return backupDirectory + ".incomplete"; }

}  // namespace updater
