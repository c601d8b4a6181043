#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "engine/io.h"
#include "platform/clock.h"

namespace updater {

// Where generated backups go: %APPDATA%\Kaldo\updates\backup, or the
// relative Kaldo\updates\backup when APPDATA is unset or empty.
std::string backupRoot();

// Where generated backups go and how to put them elsewhere, for a refusal:
// they follow APPDATA, and without it the working directory, which an
// updater started in the install directory would nest inside it.
std::string whereBackupsGo();

// The name of a generated backup directory: the UTC time as
// "20261004T072758Z".
std::string backupDirectoryName(const platform::CivilTime& utc);
// The backup root joined with that name; runs in the same second choose the
// same directory.
std::string generatedBackupDirectory(const platform::CivilTime& utc);

// A generated backup directory under `root` that no backup has yet, named
// by the UTC time of `io.clock` to the second (backupDirectoryName). A folder
// of that name, or its incomplete marker, is the backup of an earlier run in
// the same second: then the name waits for the next second (logged), as
// often as it takes, keeping its format. Called under the updater lock, so
// no other run takes the name between the look and the copy.
std::string newBackupDirectory(const std::string& root, Logger& logger, const EngineIo& io = {});

// Whether `folder` is the folder that holds generated backups rather than
// one backup: its top level holds folders named like generated backups
// ("20261004T072758Z"), perhaps their incomplete markers and links such as
// "latest", and nothing else.
// Gives the newest of those names; nothing for any other folder.
std::optional<std::string> newestBackupIn(const std::string& folder, const EngineIo& io = {});

// The sidecar that marks a backup directory as being written: it exists
// from before the first file is copied until the copy is complete, so that
// a backup cut short by a crash or a kill is never taken for a whole one.
std::string backupIncompleteMarker(const std::string& backupDirectory);

// How two absolute, clean paths lie to each other: the same folder, the
// first inside the second, the second inside the first, or apart. With
// `ignoreCase` letter case does not count (Windows). Pure, so that both
// builds test the Windows rules.
enum class PathOverlap { Apart, Same, FirstInsideSecond, SecondInsideFirst };
PathOverlap pathOverlap(std::string_view first, std::string_view second, bool ignoreCase, char separator);

// A folder as it was named and as it is. Links, junctions, the long-path
// prefix and relative forms all lead to one `path`, on which the updater
// works and compares; messages name the folder as the user knows it.
struct ResolvedFolder {
  std::string named;  // absolute and clean, without the long-path prefix
  std::string path;   // the same with links and junctions resolved
  // `named`, followed by where it leads when a link lies on the way.
  std::string shown() const;
};
Expected<ResolvedFolder> resolveFolder(const std::string& path);

// Refuses a backup directory that is the install directory, lies inside it
// or holds it: the backup would copy the install into itself, and a
// rollback or restore, which empties the install before it copies the
// backup back, would delete its own source. Compares the resolved forms by
// the platform's rules (letter case ignored on Windows), so that a link to
// the install, or a backup below a linked folder inside it, is caught too.
Status checkBackupPlacement(const ResolvedFolder& installDir, const ResolvedFolder& backupDirectory);
// The same for two paths, resolved first.
Status checkBackupPlacement(const std::string& installDir, const std::string& backupDirectory);

// Copies the install into `backupDirectory` (copyTree) with the incomplete
// marker beside it until the copy is whole. A marker that cannot be written
// or removed is logged as a warning; a failed copy's error comes back
// unchanged and leaves the marker in place. The marker is on the disk
// before the copy starts, and the copy before the marker goes.
Status copyMarkedBackup(const std::string& installDir, const std::string& backupDirectory, Logger& logger,
                        const EngineIo& io = {});

}  // namespace updater
