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
  // Nor does one that trickles: each request's time is bound by its size.
  s.lowSpeedBytes = kDownloadLowSpeedBytes;
  s.lowSpeedWindow = kDownloadLowSpeedWindow;
  return s;
}

net::HttpClientSettings withRouteLog(net::HttpClientSettings settings, Logger& logger) {
  settings.routeLog = [&logger](const std::string& line) { ULOG(logger, "  {}", line); };
  return settings;
}

Expected<std::unique_ptr<net::HttpClient>> createDownloadClient(Logger& logger) {
  return net::createHttpClient(withRouteLog(downloadClientSettings(), logger));
}

namespace {

// What the HTTP attempts of one download hand on to each other: the part
// file, open from the attempt that created it to the end of the download,
// how many of its first bytes are the archive's, and what the server said of
// the whole, so that an attempt cut short is continued by the next.
struct PartFile {
  std::optional<platform::File> file;
  std::int64_t held = 0;
  // The archive's size as the server stated it; -1 when it did not.
  std::int64_t total = -1;
  // The If-Range value for the rest; empty when the server gave none.
  std::string validator;
  // The last attempt's answer was refused: no other attempt follows.
  bool refused = false;

  // Only the rest of a known entity can be asked for: without a validator the
  // server could not tell that its archive changed, and without the size
  // the answer could not be checked.
  bool resumable() const { return file.has_value() && held > 0 && total > held && !validator.empty(); }
  // The next attempt starts from the first byte.
  void forget() {
    held = 0;
    total = -1;
    validator.clear();
  }
};

// A resume the server answered with another part of the file (or none):
// what is held is dropped, and the whole is asked for.
constexpr std::string_view kStartOver = "start over";

Error longerThanExpected(std::int64_t expectedSize) {
  return Error(fmt::format(
      "сервер прислал больше {} байт, указанных в манифесте (size_bytes), — скачивание прервано", expectedSize));
}

// One attempt over HTTP(S): the rest of what `part` holds when it can be
// resumed, else the whole file. A 200 writes the part file from its start;
// a 206 that continues exactly where it ends (and states the same total)
// appends; any other answer to a resume asks once more for the whole file
// (206 of another range, 416) or fails the attempt and drops the part.
Status httpAttempt(net::HttpClient& client, const std::string& url, const std::string& partPath,
                   std::int64_t expectedSize, const ProgressCallback& progress, PartFile& part, Logger* logger) {
  if (auto parsed = parseUrl(url); !parsed) return fail(Error::wrap("building request", parsed.error()));
  part.refused = false;
  for (;;) {
    const bool resuming = part.resumable();
    net::HttpRequestOptions options;
    if (resuming) options = {net::ByteRange{part.held, std::nullopt}, part.validator};
    bool answered = false;
    bool startOver = false;
    std::optional<Error> own;
    std::int64_t received = 0;
    std::int64_t total = 0;
    const auto refuse = [&](Error error) -> Status {
      own = std::move(error);
      return fail(*own);
    };
    auto exchanged = client.get(
        url, options,
        [&](const net::HttpHead& head) -> Status {
          answered = true;
          if (resuming && (head.status == 206 || head.status == 416)) {
            const auto range = net::parseContentRange(head.contentRange);
            const std::int64_t rest = part.total - part.held;
            if (head.status == 416 || !range || range->first != part.held || range->last != part.total - 1 ||
                range->total != part.total || (head.contentLength >= 0 && head.contentLength != rest)) {
              startOver = true;
              return fail(std::string(kStartOver));
            }
            // Whatever a write cut short left beyond the held bytes goes.
            if (auto cut = part.file->resize(static_cast<std::uint64_t>(part.held)); !cut) {
              return refuse(Error::wrap("writing part file", cut.error()));
            }
            received = part.held;
            total = part.total;
            if (logger != nullptr) ULOG(*logger, "  Download resumes at {} of {} bytes", part.held, part.total);
            return {};
          }
          if (head.status != 200) {
            part.forget();
            return refuse(Error(fmt::format("http status {} {}", head.status, net::httpStatusText(head.status))));
          }
          part.forget();
          if (expectedSize > 0 && head.contentLength > expectedSize) {
            part.refused = true;
            return refuse(Error(fmt::format(
                "сервер объявил {} байт вместо {}, указанных в манифесте (size_bytes), — скачивание отменено",
                head.contentLength, expectedSize)));
          }
          total = head.contentLength > 0 ? head.contentLength : expectedSize;
          if (part.file) {
            if (auto cut = part.file->resize(0); !cut) return refuse(Error::wrap("writing part file", cut.error()));
          } else {
            auto created = platform::systemFileSystem().create(longPath(partPath));
            if (!created) return refuse(Error::wrap("creating part file", created.error()));
            part.file.emplace(std::move(*created));
          }
          part.total = head.contentLength > 0 ? head.contentLength : -1;
          part.validator = net::ifRangeValidator(head);
          return {};
        },
        [&](std::string_view piece) -> Status {
          // Not a byte beyond the expected size reaches the disk or the progress.
          if (expectedSize > 0 && static_cast<std::int64_t>(piece.size()) > expectedSize - part.held) {
            part.refused = true;
            return refuse(longerThanExpected(expectedSize));
          }
          if (auto written = part.file->writeAt(static_cast<std::uint64_t>(part.held), piece); !written) {
            return refuse(Error::wrap("writing part file", written.error()));
          }
          part.held += static_cast<std::int64_t>(piece.size());
          received += static_cast<std::int64_t>(piece.size());
          if (progress) progress(received, total);
          return {};
        });
    if (startOver) {
      part.forget();
      continue;
    }
    if (own) return fail(*own);
    if (!exchanged) {
      if (!answered) return fail(Error::wrap("network", exchanged.error()));
      return fail(Error::wrap("reading response body", exchanged.error()));
    }
    if (!part.file) {
      // A client that ended without a head: nothing to rename.
      return fail(std::string("network: no response"));
    }
    auto closed = part.file->close();
    part.file.reset();
    part.forget();
    if (!closed) return fail(Error::wrap("writing part file", closed.error()));
    return {};
  }
}

}  // namespace

Status downloadFromHTTP(net::HttpClient& client, const std::string& url, const std::string& partPath,
                        std::int64_t expectedSize, const ProgressCallback& progress) {
  PartFile part;
  return httpAttempt(client, url, partPath, expectedSize, progress, part, nullptr);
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
  // Whatever the way out, no part file stays behind (the part is closed
  // before, as it is declared after).
  const OnExit removePart([&] { (void)fs.remove(longPath(partPath)); });
  PartFile part;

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
      tried = httpAttempt(*io.client, url, partPath, expectedSize, progress, part, &logger);
    } else {
      if (!own) {
        auto created = createDownloadClient(logger);
        tried = created ? Status{} : fail(Error::wrap("network", created.error()));
        if (created) own = std::move(*created);
      }
      if (own) tried = httpAttempt(*own, url, partPath, expectedSize, progress, part, &logger);
    }
    if (tried) {
      if (auto moved = fs.rename(longPath(partPath), longPath(destination)); !moved) {
        return fail(Error::wrap("не удалось переместить скачанный файл на место", moved.error()));
      }
      return {};
    }
    if (part.refused) {
      part.file.reset();
      return fail(tried.error());
    }
    // A part that the next attempt can continue stays; any other goes.
    if (!part.resumable()) {
      part.file.reset();
      part.forget();
      (void)fs.remove(longPath(partPath));
    }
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
