#include "bootstrap/release_record.h"

#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "bootstrap/json_record.h"
#include "platform/long_path.h"

namespace updater {
namespace {

// A record is a few dozen bytes; anything much larger is not one.
constexpr std::size_t kRecordLimit = 64 * 1024;

}  // namespace

std::string releaseRecordPath(const std::string& installDir) {
  return paths::join({installDir, std::string(kReleaseRecordName)});
}

Expected<std::optional<ReleaseRecord>> readReleaseRecord(const std::string& installDir, platform::FileSystem& fs) {
  const std::string path = releaseRecordPath(installDir);
  auto text = platform::readSmallFile(fs, longPath(path), kRecordLimit);
  if (!text) {
    if (errorIs(text.error(), ErrorKind::NotFound)) return std::nullopt;
    return fail(text.error());
  }
  ReleaseRecord record;
  if (auto decoded = decodeJsonRecord(
          *text, {{"version", &record.version}, {"platform", &record.platform}, {"sha256", &record.sha256}});
      !decoded) {
    return fail(Error::wrap(path, decoded.error()));
  }
  return record;
}

Status writeReleaseRecord(const std::string& installDir, const ReleaseRecord& record, platform::FileSystem& fs) {
  nlohmann::ordered_json json;
  json["version"] = record.version;
  json["platform"] = record.platform;
  json["sha256"] = record.sha256;
  const std::string path = longPath(releaseRecordPath(installDir));
  auto file = fs.create(path, 0644);
  if (!file) return fail(file.error());
  // Replaced, not thrown on, should a text of the command line not be UTF-8.
  const std::string text = json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (auto written = file->write(text); !written) return written;
  if (auto flushed = fs.flush(*file); !flushed) return flushed;
  if (auto closed = file->close(); !closed) return closed;
  return fs.flushVolume(path);
}

Status removeReleaseRecord(const std::string& installDir, platform::FileSystem& fs) {
  auto removed = fs.remove(longPath(releaseRecordPath(installDir)));
  if (!removed && !errorIs(removed.error(), ErrorKind::NotFound)) return removed;
  return {};
}

}  // namespace updater
