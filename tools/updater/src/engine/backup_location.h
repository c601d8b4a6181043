#pragma once

#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "engine/io.h"
#include "platform/clock.h"

namespace updater {

// Where generated backups go: %APPDATA%\Kaldo\updates\backup, or the
// relative Kaldo\updates\backup when APPDATA is unset or empty.
std::string backupRoot();

// The backup root joined with the UTC time as "20261004T072758Z"; runs in the
// same second choose the same directory.
std::string generatedBackupDirectory(const platform::CivilTime& utc);

// The sidecar that marks a backup directory as being written: it exists
// from before the first file is copied until the copy is complete, so that
// a backup cut short by a crash or a kill is never taken for a whole one.
std::string backupIncompleteMarker(const std::string& backupDirectory);

// Copies the install into `backupDirectory` (copyTree) with the incomplete
// marker beside it until the copy is whole. A marker that cannot be written
// or removed is logged as a warning; a failed copy's error comes back
// unchanged and leaves the marker in place.
Status copyMarkedBackup(const std::string& installDir, const std::string& backupDirectory, Logger& logger,
                        const EngineIo& io = {});

}  // namespace updater
