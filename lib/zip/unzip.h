#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "platform/file_system.h"

namespace updater {

// Extracts the zip archive at `archive` (opened as given) into
// `destination`, the staging directory that the caller has just created, in
// the order of the archive's central directory. An entry whose path would
// land outside the destination, or that Windows cannot hold as written (a
// device name such as CON or nul.txt, an element ending in a dot or a blank,
// a ":"), stops the extraction with "illegal zip path: <name>" before
// anything is written for it, on every build. Two entries whose names differ
// only in letter case (findCaseConflict) would be one file on Windows, the
// second written over the first: such an archive is refused before
// anything is extracted, on every build. The reader's and the system's
// errors come back unchanged. What was extracted before a failure stays; removing the
// destination is the caller's business. Files are plain (0666 less the umask;
// on Linux plus the executable bits of the entry's Unix mode), directories
// 0755; nothing else of the entry is taken over.
Status unzip(const std::string& archive, const std::string& destination, Logger& logger,
             platform::FileSystem& fs = platform::systemFileSystem());
// The same from an archive the caller holds open (a download whose digest
// was checked through that handle): it is read through `archive` alone,
// never opened again by its path, and stays open.
Status unzip(platform::File& archive, const std::string& destination, Logger& logger,
             platform::FileSystem& fs = platform::systemFileSystem());

// Two names that stand for one path on Windows, where letter case does not
// count: the first such pair among `names` (in their order, as given), one
// naming the same file or folder as the other, or a folder on its path, up
// to letter case ("Data/UNITS.csv" and "data/units.csv", "KALDO.exe" and
// "kaldo.exe", "Data/a" and "data/b"). Identical names are no such pair.
// Elements are separated by "/" or "\"; "." and ".." are taken as a path
// would take them.
std::optional<std::pair<std::string, std::string>> findCaseConflict(const std::vector<std::string>& names);

// Whether extraction refuses an entry of this name as one that Windows
// cannot hold as written: a device name (CON, nul.txt, COM1, ...), an
// element ending in a dot or a blank, a ":". Elements are separated by "/"
// or "\". The publishing side refuses the same names before they reach an
// archive.
bool zipNameIsRefused(std::string_view name);

}  // namespace updater
