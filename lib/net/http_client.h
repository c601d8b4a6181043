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
};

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

  // GET `url` with the User-Agent header and no other, following up to 10
  // redirects (301, 302, 303, 307, 308 with a Location; each request with the
  // header, each hop's proxy decided anew). onHead receives the final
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
  // `Get "<url>":` frame ("unexpected EOF", "read body: timeout: ...").
  virtual Status get(const std::string& url, const HeadHandler& onHead, const DataHandler& onData) = 0;
};

Expected<std::unique_ptr<HttpClient>> createHttpClient(const HttpClientSettings& settings);

// The standard reason phrase of a status code as Go's net/http StatusText
// gives it ("Not Found", "No Content"); empty for a code without one.
std::string_view httpStatusText(int code);

}  // namespace updater::net
