/*
 * Holds the parts of the HTTP client that do no I/O: status texts, range header syntax, URL and
 * redirect checks, error texts and the low-speed meter. Errors of a request go through
 * requestError, which puts the redacted URL in front; errors met while a body is read are built
 * without that frame. The functions keep no state between calls. LowSpeedMeter does: add and
 * tooSlow first settle the windows that have ended through close, so the times passed to them must
 * not run backwards.
 */
#include <fmt/format.h>

#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "net/http_client.h"
#include "net/http_client_internal.h"

namespace updater::net {

// A code not listed gives an empty view, so a text built from it ends after the number. The views
// point at literals and never expire.
std::string_view httpStatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Both ends are inclusive: first 0 and last 499 give "bytes=0-499", which is 500 bytes. Without a
// last, first 500 gives "bytes=500-", everything from there to the end.
std::string rangeHeaderValue(const ByteRange& range) {
  if (range.last) return fmt::format("bytes={}-{}", range.first, *range.last);
  return fmt::format("bytes={}-", range.first);
}

namespace {

// A run of decimal digits that fits a signed 64-bit number; none for
// anything else (a sign, a blank, an empty text).
std::optional<std::int64_t> decimal(std::string_view text) {
  // Eighteen digits stay below 10^18, well under the signed 64-bit maximum of about 9.2 * 10^18,
  // so the loop needs no overflow check. Leading zeros count towards the eighteen.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
  value = trimSpace(value);
  constexpr std::string_view unit = "bytes ";
  if (value.size() < unit.size() || asciiLower(value.substr(0, unit.size())) != unit) return std::nullopt;
  value.remove_prefix(unit.size());
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  // The slash must follow the dash, or the length slash - dash - 1 below would wrap around to a
  // huge unsigned number.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = decimal(value.substr(0, dash));
  const auto last = decimal(value.substr(dash + 1, slash - dash - 1));
  const std::string_view totalText = value.substr(slash + 1);
  // Equal ends are valid: the range is inclusive, so 5-5 is one byte.
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, -1};
  if (totalText != "*") {
    const auto total = decimal(totalText);
    // Positions count from zero, so the last one must lie below the total: 0-499/500 passes,
    // 0-500/500 does not.
    if (!total || *last >= *total) return std::nullopt;
    range.total = *total;
  }
  return range;
}

// A weak tag ("W/...") promises equivalent content, not the same bytes, so it cannot vouch for
// joining two parts of a body. The date stands in for it, and an empty result means the head
// offered neither.
std::string ifRangeValidator(const HttpHead& head) {
  if (!head.etag.empty() && !head.etag.starts_with("W/")) return head.etag;
  return head.lastModified;
}

namespace http {

Expected<Url> checkRequestUrl(std::string_view url) {
  auto parsed = parseUrl(url);
  if (!parsed) return fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return fail(requestError(url, fmt::format("unsupported protocol scheme {}", goQuote(parsed->scheme))));
  }
  // Without a host, dialAddress would return only ":80" or ":443".
  if (parsed->host.empty()) return fail(requestError(url, "http: no Host in request URL"));
  return parsed;
}

std::string dialAddress(const Url& url) {
  std::string port = url.port;
  // Any scheme but https counts as http here, which holds for URLs that checkRequestUrl has
  // admitted. "https" with host "example.com" and no port gives "example.com:443".
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  return url.host + ":" + port;
}

// Only the URL is redacted; detail goes in as given, so callers must keep credentials out of it.
Error requestError(std::string_view url, std::string_view detail, ErrorKind kind) {
  // Go shows the URL with its password; ours never does.
  return Error(fmt::format("Get {}: {}", goQuote(redactUrl(url)), detail), kind);
}

Error noSuchHostError(std::string_view url, std::string_view host) {
  return requestError(url, fmt::format("dial tcp: lookup {}: no such host", host), ErrorKind::NotFound);
}

Error connectionRefusedError(std::string_view url, std::string_view addr) {
  return connectError(url, addr, "connection refused");
}

Error connectError(std::string_view url, std::string_view addr, std::string_view reason) {
  return requestError(url, fmt::format("dial tcp {}: connect: {}", addr, reason));
}

Error tlsError(std::string_view url, std::string_view reason) {
  return requestError(url, fmt::format("tls: {}", reason));
}

Status checkRedirect(std::string_view from, std::string_view to) {
  // A redirect may not give up the TLS that the request began with:
  // whoever answers the plain request decides what comes back.
  auto origin = parseUrl(from);
  auto target = parseUrl(to);
  // A URL that does not parse passes here, since there is no scheme to compare. The caller still
  // has to put the target through checkRequestUrl before asking for it.
  if (origin && target && origin->scheme == "https" && target->scheme == "http") {
    return fail(requestError(to, "redirect from https to http refused"));
  }
  return {};
}

Error proxyConnectRefusedError(std::string_view url, int status) {
  return requestError(url, fmt::format("proxy refused CONNECT: {} {}", status, httpStatusText(status)));
}

Error tooManyRedirectsError(std::string_view url) {
  return requestError(url, fmt::format("stopped after {} redirects", kHttpMaxRedirects));
}

// addr matters only for Connect, and value only for Stall and Total; the other texts leave them
// out.
Error timeoutError(TimeLimit limit, std::string_view url, std::string_view addr, std::chrono::milliseconds value,
                   bool headDelivered) {
  const std::string took = goDuration(value);
  switch (limit) {
    case TimeLimit::Connect:
      return requestError(url, fmt::format("dial tcp {}: i/o timeout", addr), ErrorKind::Timeout);
    case TimeLimit::TlsHandshake:
      return requestError(url, "net/http: TLS handshake timeout", ErrorKind::Timeout);
    case TimeLimit::ResponseHeader:
      return requestError(url, "net/http: timeout awaiting response headers", ErrorKind::Timeout);
    case TimeLimit::Stall:
      return Error(fmt::format("read body: timeout: no data received for {}", took), ErrorKind::Timeout);
    // The text for Total depends on headDelivered, so it is chosen after the switch.
    case TimeLimit::Total:
      break;
  }
  if (headDelivered) {
    return Error(fmt::format("read body: timeout: the exchange took longer than {} (Client.Timeout exceeded)", took),
                 ErrorKind::Timeout);
  }
  return requestError(url,
                      fmt::format("timeout: the exchange took longer than {} "
                                  "(Client.Timeout exceeded while awaiting headers)",
                                  took),
                      ErrorKind::Timeout);
}

Error unexpectedEofError() { return Error("unexpected EOF"); }

Error lowSpeedError(std::int64_t bytes, std::chrono::milliseconds window) {
  return Error(fmt::format("read body: timeout: fewer than {} bytes received in {}", bytes, goDuration(window)),
               ErrorKind::Timeout);
}

// Settles the windows that ended by now. With 10 s windows from 0 and now at 25 s, ended is 2: the
// second window got no byte, so the body is short however much the first one counted. The start
// moves to 20 s and the count begins again at zero.
void LowSpeedMeter::close(Clock::time_point now) {
  if (!active() || now - start_ < window_) return;
  // The window under way ended; any after it passed without a byte.
  const auto ended = (now - start_) / window_;
  if (counted_ < bytes_ || ended > 1) short_ = true;
  // Moves by whole windows and not to now, so that the boundaries stay on the grid laid from the
  // first start.
  start_ += ended * window_;
  counted_ = 0;
}

void LowSpeedMeter::add(std::size_t n, Clock::time_point now) {
  // Closing comes first, so that bytes arriving after a window's end cannot make up for what that
  // window lacked.
  close(now);
  counted_ += static_cast<std::int64_t>(n);
}

bool LowSpeedMeter::tooSlow(Clock::time_point now) {
  close(now);
  return short_;
}

// With 10 s windows and 100 bytes asked for, 40 counted give start + 10 s; 120 counted give start
// + 20 s, as the next window has to fill too. An inactive meter gives the latest time there is,
// which never wins against another deadline. The answer rests on the last close, so call add or
// tooSlow first.
LowSpeedMeter::Clock::time_point LowSpeedMeter::deadline() const {
  if (!active()) return Clock::time_point::max();
  return counted_ < bytes_ ? start_ + window_ : start_ + 2 * window_;
}

}  // namespace http
}  // namespace updater::net
