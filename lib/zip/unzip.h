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

// Which release an installation holds, as bootstrap mode records it at the
// top of the install directory (bootstrap/release_record.h). Only the
// updater writes it: an archive that brings it, or a folder of that name,
// to the top of a release is refused.
inline constexpr std::string_view kReleaseRecordName = ".kaldo-release";

// Extracts the zip archive at `archive` (opened as given) into
// `destination`, the staging directory that the caller has just created, in
// the order of the archive's central directory. An entry whose path would
// land outside the destination, or that Windows cannot hold as written (a
// device name such as CON or nul.txt, an element ending in a dot or a blank,
// a ":"), stops the extraction with "illegal zip path: <name>" before
// anything is written for it, on every build. Two entries whose names differ
// only in letter case (findCaseConflict) would be one file on Windows, the
// second written over the first: such an archive is refused before
// anything is extracted, on every build. So is an archive with an entry at
// the top named kReleaseRecordName in any letter case, or one inside a
// folder of that name there (zipEntryIsReleaseRecord): "zip entry <name>
// would take the place of the record of the installed release". The
// reader's and the system's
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

// Whether an entry of this name lands on the record of the installed
// release at the top of the destination, or below a folder of that name
// there, letter case ignored as Windows does ("/" or "\" between
// elements, "." and ".." taken as a path would take them): ".kaldo-release",
// "./.Kaldo-Release/x", "sub/../.kaldo-release". The same name deeper down
// ("docs/.kaldo-release") is an ordinary file.
bool zipEntryIsReleaseRecord(std::string_view name);

}  // namespace updater
