#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_system.h"
#include "zip/unzip.h"

// Which release an installation holds, as bootstrap mode installed it: the
// file ".kaldo-release" at the top of the install directory. It travels
// with the files it describes: a backup copies it, a rollback or restore
// brings the backup's back, and every run that replaces the files removes
// it before the first file changes, so that it never outlives them. Its
// name (kReleaseRecordName) is one that no archive may bring to the top of
// an installation.
namespace updater {

struct ReleaseRecord {
  std::string version;
  std::string platform;
  std::string sha256;  // of the archive the files came from
};

std::string releaseRecordPath(const std::string& installDir);

// The record, or nothing when nothing is at its path. Anything there that
// cannot be read as one is an error naming the file: a link (never
// followed), a folder, a pipe, a socket or a device (never opened for
// reading), a file of more than 64 KiB, text that is not the record's JSON.
Expected<std::optional<ReleaseRecord>> readReleaseRecord(const std::string& installDir, platform::FileSystem& fs);
// Writes it as a small JSON object and flushes it to the disk, as a new
// file: it fails, naming the file, when anything is at its path (a link is
// never written through).
Status writeReleaseRecord(const std::string& installDir, const ReleaseRecord& record, platform::FileSystem& fs);
// Removes what is at its path, a link or a pipe as itself and an empty
// folder too; success when there is none. A folder that holds anything is
// no record, and what it holds may be someone's: it is left as it is, as is
// a link that cannot be removed as itself, and only writeReleaseRecord
// fails on them.
Status removeReleaseRecord(const std::string& installDir, platform::FileSystem& fs);

}  // namespace updater
