#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_system.h"

// Which release an installation holds, as bootstrap mode installed it: the
// file ".kaldo-release" at the top of the install directory. It travels
// with the files it describes: a backup copies it, a rollback or restore
// brings the backup's back, and every run that replaces the files removes
// it before the first file changes, so that it never outlives them.
namespace updater {

inline constexpr std::string_view kReleaseRecordName = ".kaldo-release";

struct ReleaseRecord {
  std::string version;
  std::string platform;
  std::string sha256;  // of the archive the files came from
};

std::string releaseRecordPath(const std::string& installDir);

// The record, or nothing when there is none. A record that cannot be read
// as one is an error, which callers take for "unknown".
Expected<std::optional<ReleaseRecord>> readReleaseRecord(const std::string& installDir, platform::FileSystem& fs);
// Writes it as a small JSON object and flushes it to the disk.
Status writeReleaseRecord(const std::string& installDir, const ReleaseRecord& record, platform::FileSystem& fs);
// Removes it; success when there is none.
Status removeReleaseRecord(const std::string& installDir, platform::FileSystem& fs);

}  // namespace updater
