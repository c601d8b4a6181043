#pragma once

// What the two HttpClient backends (libcurl, WinHTTP) share: the request's
// first checks and the texts of their errors, which read like Go's net/http
// so that callers judge them the same way on both targets.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace updater::net::http {

// Parses the request URL and admits only http and https, before any network
// work: `Get "<url>": unsupported protocol scheme "<scheme>"` otherwise (the
// scheme in lower case, empty for a relative reference). Parse errors come
// back as parseUrl gives them.
Expected<Url> checkRequestUrl(std::string_view url);

// "host:port" of the connection a URL asks for, with the scheme's default
// port when it names none; an IPv6 literal keeps its brackets.
std::string dialAddress(const Url& url);

// `Get "<url>": <detail>`, the frame of every error of an exchange.
Error requestError(std::string_view url, std::string_view detail, ErrorKind kind = ErrorKind::Other);

// `Get "<url>": dial tcp: lookup <host>: no such host`
Error noSuchHostError(std::string_view url, std::string_view host);
// `Get "<url>": dial tcp <addr>: connect: connection refused`
Error connectionRefusedError(std::string_view url, std::string_view addr);
// `Get "<url>": dial tcp <addr>: connect: <reason>` for other failed connections
Error connectError(std::string_view url, std::string_view addr, std::string_view reason);
// `Get "<url>": tls: <reason>`: the server's certificate or the handshake refused.
Error tlsError(std::string_view url, std::string_view reason);
// `Get "<to>": redirect from https to http refused` for a redirect from an
// https URL to an http one; both backends check every hop before following it.
Status checkRedirect(std::string_view from, std::string_view to);
// `Get "<url>": proxy refused CONNECT: 407 Proxy Authentication Required`:
// the proxy answered the tunnel's CONNECT with a status other than 200.
Error proxyConnectRefusedError(std::string_view url, int status);
// `Get "<url>": stopped after 10 redirects`, naming the URL the 11th hop would ask for.
Error tooManyRedirectsError(std::string_view url);

// The time limits, all of kind ErrorKind::Timeout and with "timeout" in the text.
enum class TimeLimit {
  Total,           // HttpClientSettings::totalTimeout
  Connect,         // connectTimeout
  TlsHandshake,    // tlsHandshakeTimeout
  ResponseHeader,  // responseHeaderTimeout
  Stall,           // stallTimeout
};
// `Get "<url>": <what ran out>`; `addr` names the connection for Connect. A
// limit that ran out while the body was read (Total after the head, Stall)
// reads like an error of reading the body, without the `Get "<url>":` frame.
Error timeoutError(TimeLimit limit, std::string_view url, std::string_view addr, std::chrono::milliseconds value,
                   bool headDelivered);

// `read body: timeout: fewer than <bytes> bytes received in <window>`: the
// low-speed limit (HttpClientSettings::lowSpeedBytes) ended the body.
Error lowSpeedError(std::int64_t bytes, std::chrono::milliseconds window);

// The low-speed limit of one body, on the clock of the client that reads
// it: windows of `window` follow each other from `start` on, and one that
// ends with fewer than `bytes` counted in it makes the body too slow.
class LowSpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;

  LowSpeedMeter() = default;
  LowSpeedMeter(std::int64_t bytes, std::chrono::milliseconds window, Clock::time_point start)
      : bytes_(bytes), window_(window), start_(start) {}
  bool active() const { return bytes_ > 0 && window_.count() > 0; }
  // Counts `n` bytes that arrived at `now`, after the windows that ended before.
  void add(std::size_t n, Clock::time_point now);
  // Whether a window that ended by `now` fell short (and so every later look).
  bool tooSlow(Clock::time_point now);
  // The moment the body falls short unless more bytes come: the end of the
  // window under way when it lacks bytes still, else the end of the next.
  Clock::time_point deadline() const;

 private:
  void close(Clock::time_point now);

  std::int64_t bytes_ = 0;
  std::chrono::milliseconds window_{0};
  Clock::time_point start_;
  std::int64_t counted_ = 0;
  bool short_ = false;
};

// The body ended before its stated length (or its chunked framing ended):
// "unexpected EOF".
Error unexpectedEofError();

}  // namespace updater::net::http
