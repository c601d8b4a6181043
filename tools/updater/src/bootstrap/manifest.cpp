/*
 * Turns a manifest URL into a checked UpdateManifest, and the manifest's download address into a
 * full URL. fetchManifest chooses the local or the HTTP reader by the URL's prefix; both return
 * raw text, which is then decoded, normalised and checked in one place. resolveDownloadURL works
 * on that result, so it can count on a trimmed address that is not empty.
 */
#include "bootstrap/manifest.h"

#include <fmt/format.h>

#include <optional>

#include "base/paths.h"
#include "base/text.h"
#include "base/url.h"
#include "bootstrap/json_record.h"
#include "engine/long_path.h"
#include "platform/file.h"
#include "platform/unicode.h"

namespace updater {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

Expected<std::string> readLocalManifest(const std::string& url) {
  auto path = filePathFromFileURL(url);
  if (!path) return fail(Error::wrap("разбор file:// пути манифеста", path.error()));
  auto content = platform::readFile(longPath(*path));
  if (!content) return fail(Error::wrap(fmt::format("локальный манифест не найден ({})", *path), content.error()));
  return content;
}

Expected<std::string> readRemoteManifest(const std::string& url, platform::HttpClientSettings settings) {
  // A malformed URL is reported as such here instead of looking like an unreachable server later.
  if (auto parsed = parseUrl(url); !parsed) return fail(Error::wrap("building manifest request", parsed.error()));
  auto client = platform::createHttpClient(settings);
  if (!client) return fail(Error::wrap(fmt::format("сервер обновлений недоступен ({})", url), client.error()));

  // The callbacks leave their findings in these variables, which lets the code after the exchange
  // tell three failures apart: no answer, a refused status, and a body that broke off.
  bool answered = false;
  std::optional<Error> refused;
  std::string body;
  auto exchanged = (*client)->get(
      url,
      [&](const platform::HttpHead& head) -> Status {
        answered = true;
        if (head.status != 200) {
          refused = Error(fmt::format(
              "сервер обновлений вернул ошибку {} {} для {} (бакет приватный или объект отсутствует?)", head.status,
              platform::httpStatusText(head.status), url));
          return fail(*refused);
        }
        return {};
      },
      [&](std::string_view piece) -> Status {
        body.append(piece);
        return {};
      });
  // Comes before the check of `exchanged`, since the failure returned by the head callback would
  // otherwise be wrapped as an error of reading the response.
  if (refused) return fail(*refused);
  if (!exchanged) {
    if (!answered) return fail(Error::wrap(fmt::format("сервер обновлений недоступен ({})", url), exchanged.error()));
    return fail(Error::wrap("чтение ответа манифеста", exchanged.error()));
  }
  return body;
}

}  // namespace

Expected<UpdateManifest> fetchManifest(const std::string& url, std::chrono::milliseconds timeout) {
  return fetchManifest(url, timeout, {});
}

Expected<UpdateManifest> fetchManifest(const std::string& url, std::chrono::milliseconds timeout,
                                       platform::HttpClientSettings settings) {
  settings.totalTimeout = timeout;
  auto content = url.starts_with("file://") ? readLocalManifest(url) : readRemoteManifest(url, settings);
  if (!content) return fail(content.error());

  // A view into `content`, which must outlive the decoding.
  std::string_view text = *content;
  // Editors on Windows like to save one; only at the very start is it ours to drop.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

  UpdateManifest m;
  auto decoded = decodeJsonRecord(text, {{"version", &m.Version},
                                         {"download_url", &m.DownloadURL},
                                         {"sha256", &m.SHA256},
                                         {"size_bytes", &m.SizeBytes},
                                         {"release_notes", &m.ReleaseNotes},
                                         {"min_version", &m.MinVersion},
                                         {"channel", &m.Channel},
                                         {"platform", &m.Platform}});
  if (!decoded) {
    return fail(Error::wrap(fmt::format("манифест повреждён (невалидный JSON) по адресу {}", url), decoded.error()));
  }
  // Trimming precedes the check for empty fields so that a version of blanks is refused too. The
  // digest is lower-cased because runBootstrap compares it letter by letter.
  m.Version = std::string(trimSpace(m.Version));
  m.DownloadURL = std::string(trimSpace(m.DownloadURL));
  m.SHA256 = platform::toLower(trimSpace(m.SHA256));
  // An empty SHA256 passes here; runBootstrap is the one that refuses it.
  if (m.Version.empty() || m.DownloadURL.empty()) {
    return fail(fmt::format("манифест по адресу {} не содержит version/download_url", url));
  }
  return m;
}

Expected<std::string> filePathFromFileURL(std::string_view url) {
  auto parsed = parseUrl(url);
  if (!parsed) return fail(parsed.error());
  std::string path = parsed->path;
  // "/C:/dir/m.json" becomes "C:/dir/m.json". The size test keeps the index 2 in range.
  if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  // The native separator: backslashes on Windows; on Linux the path stays as it is.
  for (char& c : path) {
    if (c == '/') c = paths::kSeparator;
  }
  return path;
}

std::string resolveDownloadURL(std::string_view manifestURL, const UpdateManifest& manifest) {
  const std::string& target = manifest.DownloadURL;
  if (target.starts_with("http://") || target.starts_with("https://") || target.starts_with("file://")) return target;
  std::string_view base = manifestURL;
  if (const auto releases = base.rfind("/releases/"); releases != std::string_view::npos) {
    base = base.substr(0, releases);
  } else if (const auto slash = base.rfind('/'); slash != std::string_view::npos) {
    base = base.substr(0, slash);
  }
  // One slash is dropped from each side because the format string puts its own between them.
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view relative = target;
  if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return fmt::format("{}/{}", base, relative);
}

}  // namespace updater
