#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/proxy_route.h"

namespace updater::net {

// The one header every request of the updater carries.
inline constexpr std::string_view kHttpUserAgent = "KALDO-Updater/1.0";
// The most bytes one body piece hands to the data handler.
inline constexpr std::size_t kHttpBodyBuffer = 256 * 1024;
inline constexpr int kHttpMaxRedirects = 10;

// The final response of an exchange, before its body.
struct HttpHead {
  int status = 0;
  // The stated Content-Length, -1 when the response states none (a chunked
  // body, or one that ends with the connection); 0 for 204 and 304, which
  // have no body, as Go's net/http gives it.
  std::int64_t contentLength = -1;
  // The values of these headers as the response gives them (white space
  // around them dropped), empty when it has none: what a caller of a range
  // needs to check the answer (parseContentRange) and to ask again for the
  // same entity (ifRangeValidator).
  std::string contentRange;
  std::string etag;
  std::string lastModified;
};

// The bytes a request asks for, `first` to `last` inclusive, or from
// `first` to the end when `last` is absent.
struct ByteRange {
  std::int64_t first = 0;
  std::optional<std::int64_t> last;
};

// What a GET asks beyond the plain request. Both headers go with every
// request of the exchange, each hop of a redirect too.
struct HttpRequestOptions {
  // Sent as "Range: bytes=<first>-[<last>]".
  std::optional<ByteRange> range;
  // Sent as If-Range, and only with a range: a server whose entity no longer
  // has this validator answers 200 with the whole body instead of 206.
  std::string ifRange;
};

// The value of a Range header: "bytes=0-99", "bytes=100-".
std::string rangeHeaderValue(const ByteRange& range);

// A satisfied Content-Range ("bytes 0-99/1000"): the first and last byte
// sent and the entity's whole size, -1 where the server wrote "*".
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = -1;
};
// Reads a Content-Range of 206 Partial Content; none for anything else
// (another unit, "bytes */1000" of a 416, a last byte before the first or
// beyond the total, signs, blanks inside the numbers).
std::optional<ContentRange> parseContentRange(std::string_view value);

// The validator to send as If-Range when asking for more of the entity
// that `head` answered with: its ETag when that is a strong one (a weak
// W/"..." may not stand in a range condition), else its Last-Modified;
// empty when it has neither.
std::string ifRangeValidator(const HttpHead& head);

// Time limits of a client; zero means no limit of that kind.
struct HttpClientSettings {
  // The whole exchange: connection, redirects, headers and the whole body.
  std::chrono::milliseconds totalTimeout{0};
  // Setting up the TCP connection (per connection).
  std::chrono::milliseconds connectTimeout{0};
  // The TLS handshake after the connection.
  std::chrono::milliseconds tlsHandshakeTimeout{0};
  // From the request's sending to the response's headers.
  std::chrono::milliseconds responseHeaderTimeout{0};
  // A body that delivers no byte for this long ends the exchange.
  std::chrono::milliseconds stallTimeout{0};
  // The least average rate of a body: its windows of lowSpeedWindow follow
  // each other from the head's arrival on, and one that ends with fewer than
  // lowSpeedBytes received ends the exchange, so that a body trickling a
  // byte now and then cannot hold it for hours, as a stall cannot; what a
  // request may take then grows with its size. Either zero: no such limit.
  std::int64_t lowSpeedBytes = 0;
  std::chrono::milliseconds lowSpeedWindow{0};
  // TCP keep-alive probe period.
  std::chrono::milliseconds keepAlive{0};
  // A PEM file with one certificate authority that the client trusts in
  // addition to the system's. Only tests set it; the updater's own clients
  // never do, and nothing on the command line reaches it.
  std::string extraCaFile;
  // Receives one line per request (each hop of a redirect too) naming its
  // proxy, or "direct", and where that came from (describeRoute); unset:
  // the route goes unreported.
  std::function<void(const std::string&)> routeLog;
};

// An HTTP(S) client over the system's stack: libcurl on Linux, WinHTTP on
// Windows. TLS certificates are always verified. The proxy comes from
// HTTP_PROXY, HTTPS_PROXY and NO_PROXY, and on Windows, where they name none
// for a request, from the system's settings (ProxyRouter). A proxy URL's
// user name and password go to that proxy alone as Basic
// Proxy-Authorization, for plain requests and for the CONNECT of https.
class HttpClient {
 public:
  using HeadHandler = std::function<Status(const HttpHead&)>;
  using DataHandler = std::function<Status(std::string_view)>;

  virtual ~HttpClient() = default;

  // GET `url` with the User-Agent header and no other but the Range and
  // If-Range that `options` asks for, following up to 10 redirects (301,
  // 302, 303, 307, 308 with a Location; each request with those headers,
  // each hop's proxy decided anew). onHead receives the final
  // response's head once, as soon as its headers are in; then onData each
  // piece of its body in order, at most kHttpBodyBuffer bytes each. An error
  // returned by a handler ends the exchange and comes back unchanged. One
  // exchange at a time; the client keeps its connections for the next. Other
  // errors read like Go's net/http, so that callers can judge them from the
  // text (and every time limit's error is of ErrorKind::Timeout):
  //   Get "<url>": dial tcp: lookup <host>: no such host
  //   Get "<url>": dial tcp <addr>: connect: connection refused
  //   Get "<url>": ... timeout ...           (every time limit)
  //   Get "<url>": tls: ...                   (certificate refused)
  //   Get "<url>": unsupported protocol scheme "<scheme>"
  //   Get "<location>": stopped after 10 redirects
  // and, once the head was delivered, errors of reading the body without the
  // `Get "<url>":` frame ("unexpected EOF", "read body: timeout: ...", the
  // low-speed limit's too).
  virtual Status get(const std::string& url, const HttpRequestOptions& options, const HeadHandler& onHead,
                     const DataHandler& onData) = 0;
  // The plain GET.
  Status get(const std::string& url, const HeadHandler& onHead, const DataHandler& onData) {
    return get(url, HttpRequestOptions{}, onHead, onData);
  }
};

Expected<std::unique_ptr<HttpClient>> createHttpClient(const HttpClientSettings& settings);

// The standard reason phrase of a status code as Go's net/http StatusText
// gives it ("Not Found", "No Content"); empty for a code without one.
std::string_view httpStatusText(int code);

}  // namespace updater::net
