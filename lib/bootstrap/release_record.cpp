#include "bootstrap/release_record.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "bootstrap/json_record.h"
#include "platform/long_path.h"
#include "platform/regular_file.h"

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
  auto info = fs.lstat(longPath(path));
  if (!info) {
    if (errorIs(info.error(), ErrorKind::NotFound)) return std::nullopt;
    return fail(info.error());
  }
  // Looked at again as it is opened: anything may take its place meanwhile.
  auto text = platform::readRegularFile(longPath(path), kRecordLimit);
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
  // Said plainly for what removeReleaseRecord leaves; the new file's
  // creation refuses anything else that is there.
  if (auto info = fs.lstat(path); info && (info->isDirectory() || info->kind == platform::EntryKind::Symlink)) {
    return fail(fmt::format("{} is a {}, not the record: it is left as it is", releaseRecordPath(installDir),
                            info->isDirectory() ? "folder" : "link"));
  }
  // Replaced, not thrown on, should a text of the command line not be UTF-8.
  const std::string text = json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (auto written = platform::writeNewFile(path, text); !written) return written;
  return fs.flushVolume(path);
}

Status removeReleaseRecord(const std::string& installDir, platform::FileSystem& fs) {
  const std::string path = longPath(releaseRecordPath(installDir));
  auto removed = fs.remove(path);
  if (removed || errorIs(removed.error(), ErrorKind::NotFound)) return {};
  // Left, never emptied or followed: what a folder holds may be someone's,
  // and a link that will not go as itself (Wine's to a folder) is no record.
  if (auto info = fs.lstat(path); info && (info->isDirectory() || info->kind == platform::EntryKind::Symlink)) {
    return {};
  }
  return removed;
}

}  // namespace updater
