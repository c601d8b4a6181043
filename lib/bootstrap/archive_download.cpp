#include "bootstrap/archive_download.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "base/format.h"
#include "base/on_exit.h"
#include "base/paths.h"
#include "base/url.h"
#include "bootstrap/manifest.h"
#include "platform/file_system.h"
#include "platform/long_path.h"
#include "platform/unicode.h"

namespace updater {
net::HttpClientSettings downloadClientSettings() {
  net::HttpClientSettings s;
  s.connectTimeout = std::chrono::seconds(30);
  s.keepAlive = std::chrono::seconds(30);
  s.tlsHandshakeTimeout = std::chrono::seconds(10);
  s.responseHeaderTimeout = std::chrono::seconds(60);
  // A server that stops sending without closing would otherwise hold the
  // updater for good; this makes it an attempt that failed on a timeout.
  s.stallTimeout = std::chrono::seconds(60);
  return s;
}

net::HttpClientSettings withRouteLog(net::HttpClientSettings settings, Logger& logger) {
  settings.routeLog = [&logger](const std::string& line) { ULOG(logger, "  {}", line); };
  return settings;
}

Expected<std::unique_ptr<net::HttpClient>> createDownloadClient(Logger& logger) {
  return net::createHttpClient(withRouteLog(downloadClientSettings(), logger));
}

Status downloadFromHTTP(net::HttpClient& client, const std::string& url, const std::string& partPath,
                        std::int64_t expectedSize, const ProgressCallback& progress) {
  if (auto parsed = parseUrl(url); !parsed) return fail(Error::wrap("building request", parsed.error()));
  bool answered = false;
  std::optional<Error> own;
  std::optional<platform::File> part;
  std::int64_t received = 0;
  std::int64_t total = 0;
  auto exchanged = client.get(
      url,
      [&](const net::HttpHead& head) -> Status {
        answered = true;
        if (head.status != 200) {
          own = Error(fmt::format("http status {} {}", head.status, net::httpStatusText(head.status)));
          return fail(*own);
        }
        total = head.contentLength > 0 ? head.contentLength : expectedSize;
        auto created = platform::systemFileSystem().create(longPath(partPath));
        if (!created) {
          own = Error::wrap("creating part file", created.error());
          return fail(*own);
        }
        part.emplace(std::move(*created));
        return {};
      },
      [&](std::string_view piece) -> Status {
        if (auto written = part->write(piece); !written) {
          own = Error::wrap("writing part file", written.error());
          return fail(*own);
        }
        received += static_cast<std::int64_t>(piece.size());
        if (progress) progress(received, total);
        return {};
      });
  if (own) return fail(*own);
  if (!exchanged) {
    if (!answered) return fail(Error::wrap("network", exchanged.error()));
    return fail(Error::wrap("reading response body", exchanged.error()));
  }
  if (!part) {
    // A client that ended without a head: nothing to rename.
    return fail(std::string("network: no response"));
  }
  if (auto closed = part->close(); !closed) return fail(Error::wrap("writing part file", closed.error()));
  return {};
}

Status downloadFromFileProtocol(const std::string& url, const std::string& partPath) {
  auto path = filePathFromFileURL(url);
  if (!path) return fail(Error::wrap("parsing file:// url", path.error()));
  auto& fs = platform::systemFileSystem();
  auto source = fs.openRead(longPath(*path));
  if (!source) return fail(Error::wrap(fmt::format("opening local source {}", *path), source.error()));
  auto part = fs.create(longPath(partPath));
  if (!part) return fail(Error::wrap("creating part file", part.error()));
  if (auto copied = platform::copyData(*source, *part); !copied) return fail(copied.error());
  return part->close();
}

Status downloadToFile(const std::string& url, const std::string& destination, std::int64_t expectedSize,
                      const ProgressCallback& progress, Logger& logger, const DownloadIo& io) {
  auto& fs = platform::systemFileSystem();
  platform::Clock& clock = io.clock != nullptr ? *io.clock : platform::systemClock();
  if (auto made = fs.createDirectories(longPath(paths::dir(destination))); !made) {
    return fail(Error::wrap("создание каталога назначения", made.error()));
  }
  const std::string partPath = destination + ".part";
  // Whatever the way out, no part file stays behind.
  const OnExit removePart([&] { (void)fs.remove(longPath(partPath)); });

  // One client for every attempt, so that a connection that still stands
  // is used again.
  std::unique_ptr<net::HttpClient> own;
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    if (attempt > 1) {
      const std::chrono::seconds pause(1LL << (attempt - 2));
      ULOG(logger, "  Скачивание не удалось (попытка {}/{}): {} — повтор через {}", attempt - 1, kDownloadAttempts,
           *last, goDuration(pause));
      clock.sleep(pause);
    }
    Status tried;
    if (url.starts_with("file://")) {
      tried = downloadFromFileProtocol(url, partPath);
    } else if (io.client != nullptr) {
      tried = downloadFromHTTP(*io.client, url, partPath, expectedSize, progress);
    } else {
      if (!own) {
        auto created = createDownloadClient(logger);
        tried = created ? Status{} : fail(Error::wrap("network", created.error()));
        if (created) own = std::move(*created);
      }
      if (own) tried = downloadFromHTTP(*own, url, partPath, expectedSize, progress);
    }
    if (tried) {
      if (auto moved = fs.rename(longPath(partPath), longPath(destination)); !moved) {
        return fail(Error::wrap("не удалось переместить скачанный файл на место", moved.error()));
      }
      return {};
    }
    (void)fs.remove(longPath(partPath));
    last = tried.error();
  }
  return fail(*classifyDownloadError(&*last, kDownloadAttempts));
}

std::optional<Error> classifyDownloadError(const Error* error, std::int64_t attempts) {
  if (error == nullptr) return std::nullopt;
  const std::string& text = error->message();
  const std::string lower = platform::toLower(text);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("no such host") || has("lookup")) {
    return Error(fmt::format(
        "не удалось разрешить адрес сервера обновлений (нет интернета или неверный адрес бакета) после {} попыток: {}",
        attempts, text));
  }
  if (has("refused") || has("connect:")) {
    return Error(
        fmt::format("сервер обновлений/бакет недоступен (соединение отклонено) после {} попыток: {}", attempts, text));
  }
  if (has("timeout") || has("deadline exceeded")) {
    return Error(fmt::format("превышено время ожидания ответа сервера обновлений после {} попыток: {}", attempts, text));
  }
  if (has("http status 403")) {
    return Error(fmt::format("бакет вернул 403 Forbidden — объект приватный, нужен публичный доступ на чтение: {}", text));
  }
  if (has("http status 404")) {
    return Error(fmt::format("бакет вернул 404 Not Found — архив по указанному пути отсутствует: {}", text));
  }
  return Error(fmt::format("скачивание не удалось после {} попыток: {}", attempts, text));
}

}  // namespace updater
