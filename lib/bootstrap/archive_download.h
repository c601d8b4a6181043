#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "net/http_client.h"
#include "platform/clock.h"
#include "platform/file_system.h"

namespace updater {

// Receives, after every read of a download that delivered bytes, the bytes
// received so far in the current attempt and the total (the response's
// length, else the expected size; 0 when neither is known). An attempt that
// resumes counts from the bytes held before it, of the whole file's size.
using ProgressCallback = std::function<void(std::int64_t received, std::int64_t total)>;

inline constexpr int kDownloadAttempts = 3;

// The least rate of a download's body: fewer than kDownloadLowSpeedBytes in
// a window of kDownloadLowSpeedWindow ends the attempt. That is half a
// kilobyte a second on average, which any link that works at all keeps (a
// GPRS one gives ten times that, and a pause of half a minute passes), while
// a server that trickles a byte now and then is left within the minute.
inline constexpr std::int64_t kDownloadLowSpeedBytes = 32 * 1024;
inline constexpr std::chrono::seconds kDownloadLowSpeedWindow{60};

// What a download runs on; tests hand in their own client and clock.
struct DownloadIo {
  net::HttpClient* client = nullptr;  // createDownloadClient() when null
  platform::Clock* clock = nullptr;        // the system clock when null
};

// Downloads `url` (http://, https:// or file://) to `destination` in up to
// three attempts with pauses of 1 s and 2 s, each logged, into
// "<destination>.part", which only a whole download renames to the
// destination; no part file is left on any way out. After the third failure
// the error is the user's message for the last attempt's error.
//
// An HTTP attempt that ends after bytes arrived, from a server that stated
// the file's size and a validator (ETag or Last-Modified), leaves them in
// the part file, and the next attempt asks only for the rest:
// "Range: bytes=<held>-" with that validator as If-Range. A 200 (the file
// changed, or the server ignores ranges) writes the part file from its
// start; a 206 that continues exactly at <held> with the same size appends,
// logged as such; another range, or a 416, drops what is held and asks for
// the whole file within the same attempt; any other answer fails the attempt
// as ever and drops it too. While a resumed attempt runs, the progress counts
// the bytes held before it, of the whole file's size. A file:// attempt
// always copies the whole file. The caller's digest of the whole file judges
// the result as ever.
//
// An expected size (the manifest's size_bytes; 0 when it gives none) bounds
// the download: an answer that states a longer body, or one whose bytes go
// on past it, is refused at the first byte beyond, which is not written (nor
// counted in the progress, which so never passes the size). A refused
// answer ends the download at once, without another attempt, with its own
// message: asking again would fill the disk again.
Status downloadToFile(const std::string& url, const std::string& destination, std::int64_t expectedSize,
                      const ProgressCallback& progress, Logger& logger, const DownloadIo& io = {});

// One attempt over HTTP(S) into the part file, from the file's start, bound
// by the expected size as a download is.
Status downloadFromHTTP(net::HttpClient& client, const std::string& url, const std::string& partPath,
                        std::int64_t expectedSize, const ProgressCallback& progress);
// One attempt from a local file into the part file; no progress.
Status downloadFromFileProtocol(const std::string& url, const std::string& partPath);

// The settings of the archive's download: 30 s to connect, 10 s for the TLS
// handshake, 60 s for the response's headers, and no byte of the body for
// 60 s, or a body slower than the least rate above, ends the attempt; no
// limit on the whole, so a large archive may take as long as data keeps
// coming at that rate.
net::HttpClientSettings downloadClientSettings();
// The settings with each request's route logged to `logger`, indented.
net::HttpClientSettings withRouteLog(net::HttpClientSettings settings, Logger& logger);
// A client of those settings that logs its routes; one serves all the
// attempts of a download.
Expected<std::unique_ptr<net::HttpClient>> createDownloadClient(Logger& logger);

// The user's message for the last error of a download that failed after
// `attempts` attempts: what most likely went wrong, judged from the error's
// text without regard to letter case (the address, a refused connection, a
// timeout, a private or missing object), then the error's own text. The
// result carries only the message; no error gives none.
std::optional<Error> classifyDownloadError(const Error* error, std::int64_t attempts);

}  // namespace updater
