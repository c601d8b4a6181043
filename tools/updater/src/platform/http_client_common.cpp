/*
 * Decides whether a request goes through a proxy, checks request and redirect URLs, and words the
 * errors a request can end in. httpProxyFor picks the variable by the URL's scheme, completes its
 * value to a proxy URL and then asks useProxy, which tests the host against loopback and the
 * parsed NO_PROXY entries. Addresses are compared in one 16-byte form, so IPv4 and IPv6 share the
 * same matching code. In the http namespace, errors that name the URL are built on requestError,
 * which puts the redacted URL in front of the detail. No state is kept between calls.
 */
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/url.h"
#include "platform/http_client.h"
#include "platform/http_client_internal.h"

namespace updater::platform {

// The wording is that of Go's net/http, so 413 and 414 keep their older names. A code outside the
// table, such as 299 or 306, gives an empty view. The views point to string literals, so they stay
// valid for the whole run.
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

namespace {

// An IP address in its 16-byte form; IPv4 as ::ffff:a.b.c.d, so that an
// IPv4 entry and the same address written as IPv6 compare equal.
using IpAddress = std::array<std::uint8_t, 16>;

// Takes digits only: a sign, a blank or an empty string gives nullopt. maxDigits is what prevents
// overflow, so keep it at 9 or less. Both callers pass 3, which limits the value to 999 and leaves
// the tighter range check to them.
std::optional<std::uint32_t> parseDecimal(std::string_view s, std::size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

// Dotted decimal, four parts, no leading zeros (which some systems read as
// octal).
std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    // The last part takes all that is left, so a surplus part shows up as a dot inside it: in
    // "1.2.3.4.5" the last part is "4.5", which parseDecimal rejects.
    const std::size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view part = s.substr(0, dot);
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    const auto value = parseDecimal(part, 3);
    if (!value || *value > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*value);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return out;
}

// Fills out from the front, two bytes per group, and notes in gap where "::" stood. The bytes
// after the gap move to the end once their number is known: "1::2" gives 00 01, twelve zero bytes,
// then 00 02. Brackets and a zone such as "%eth0" are not accepted.
std::optional<IpAddress> parseIpv6(std::string_view s) {
  IpAddress out{};
  std::size_t filled = 0;
  std::optional<std::size_t> gap;
  // A leading "::" is taken here because each round of the loop must start with a hex digit. A
  // single leading colon therefore fails at n == 0.
  if (s.substr(0, 2) == "::") {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty() && filled < 16) {
    // An IPv4 tail takes the last four bytes.
    if (s.find(':') == std::string_view::npos && s.find('.') != std::string_view::npos) {
      // The tail needs four free bytes. After seven groups filled is 14, so a dotted tail there is
      // rejected.
      if (filled + 4 > 16) return std::nullopt;
      const auto v4 = parseIpv4(s);
      if (!v4) return std::nullopt;
      for (auto b : *v4) out[filled++] = b;
      s = {};
      break;
    }
    std::size_t n = 0;
    std::uint32_t group = 0;
    // Reads one digit more than a group may have, so that "12345" reaches n == 5 and is rejected
    // below.
    while (n < s.size() && n < 5 && std::isxdigit(static_cast<unsigned char>(s[n]))) {
      const char c = s[n];
      // Setting bit 0x20 turns 'A' to 'F' into lower case, so 'F' gives 'f' - 'a' + 10 = 15.
      const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      group = group * 16 + static_cast<std::uint32_t>(digit);
      ++n;
    }
    if (n == 0 || n > 4) return std::nullopt;
    out[filled++] = static_cast<std::uint8_t>(group >> 8);
    out[filled++] = static_cast<std::uint8_t>(group);
    s.remove_prefix(n);
    if (s.empty()) break;
    // Size 1 means a lone colon at the end, as in "1:". Rejecting it also guarantees that s[0]
    // exists after the colon is removed.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      // A second "::" would leave open how many zeros each one stands for.
      if (gap) return std::nullopt;
      gap = filled;
      s.remove_prefix(1);
    }
  }
  // Text left over once 16 bytes are filled means too many groups.
  if (!s.empty()) return std::nullopt;
  if (gap) {
    // The gap must stand for at least one group, so eight written groups plus "::" are malformed.
    if (filled == 16) return std::nullopt;
    const std::size_t tail = filled - *gap;
    // Copied from the end backwards because source and target can overlap: with a gap at 2 and 12
    // bytes filled, bytes 2 to 11 move to 6 to 15. The next loop then clears bytes 2 to 5, which
    // still hold old values.
    for (std::size_t i = 0; i < tail; ++i) out[15 - i] = out[filled - 1 - i];
    for (std::size_t i = *gap; i < 16 - tail; ++i) out[i] = 0;
  } else if (filled != 16) {
    return std::nullopt;
  }
  return out;
}

std::optional<IpAddress> parseIp(std::string_view s) {
  if (auto v4 = parseIpv4(s)) {
    IpAddress out{};
    out[10] = out[11] = 0xff;
    for (std::size_t i = 0; i < 4; ++i) out[12 + i] = (*v4)[i];
    return out;
  }
  if (s.find(':') != std::string_view::npos) return parseIpv6(s);
  return std::nullopt;
}

bool isIpv4Mapped(const IpAddress& ip) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool isLoopback(const IpAddress& ip) {
  if (isIpv4Mapped(ip)) return ip[12] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

bool samePrefix(const IpAddress& a, const IpAddress& b, std::size_t bits) {
  for (std::size_t i = 0; i < bits / 8; ++i) {
    if (a[i] != b[i]) return false;
  }
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits % 8));
  return (a[bits / 8] & mask) == (b[bits / 8] & mask);
}

// Go's net.SplitHostPort: "host:port" or "[v6]:port"; a missing port or
// several colons outside brackets are errors.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  if (!s.empty() && s[0] == '[') {
    const auto close = s.find(']');
    // The port must follow the bracket directly: "[::1]:80" gives "::1" and "80", while "[::1]"
    // alone gives nullopt.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    const std::string_view host = s.substr(1, close - 1);
    const std::string_view port = s.substr(close + 2);
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::pair{std::string(host), std::string(port)};
  }
  // For a bare "::1" the last colon leaves ":" as the host, which the check below rejects.
  // parseNoProxyEntry then reads the whole text as an address.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = s.substr(0, colon);
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(s.substr(colon + 1))};
}

// Only A to Z change, so the result does not depend on the locale, and the bytes of non-ASCII
// UTF-8 text stay as they are.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// One entry of NO_PROXY.
struct NoProxyEntry {
  enum class Kind { Cidr, Ip, Domain } kind = Kind::Domain;
  // Set for Cidr and Ip, with IPv4 in the mapped form that useProxy gets from parseIp for the
  // request's host.
  IpAddress ip{};
  std::size_t prefixBits = 0;  // Cidr: in the 16-byte form
  std::string domain;          // Domain: with a leading "."
  // True for "example.com"; false for ".example.com" and "*.example.com", which match names below
  // the domain only.
  bool matchesDomainItself = false;
  std::string port;  // empty: any port
};

// nullopt sends parseNoProxyEntry on to read the text as an address or a name. A Cidr entry never
// has a port, so it applies to every port.
std::optional<NoProxyEntry> parseCidr(std::string_view p) {
  const auto slash = p.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = p.substr(0, slash);
  const bool v4 = parseIpv4(addr).has_value();
  const auto ip = parseIp(addr);
  const auto bits = parseDecimal(p.substr(slash + 1), 3);
  if (!ip || !bits || *bits > (v4 ? 32u : 128u)) return std::nullopt;
  NoProxyEntry entry;
  entry.kind = NoProxyEntry::Kind::Cidr;
  entry.ip = *ip;
  entry.prefixBits = *bits + (v4 ? 96 : 0);
  return entry;
}

// One entry, lower case and trimmed; nullopt for a malformed one.
std::optional<NoProxyEntry> parseNoProxyEntry(const std::string& p) {
  if (auto cidr = parseCidr(p)) return cidr;
  std::string host = p;
  std::string port;
  if (auto split = splitHostPort(p)) {
    if (split->first.empty()) return std::nullopt;  // ":80" names no host
    host = split->first;
    port = split->second;
  }
  NoProxyEntry entry;
  entry.port = port;
  if (auto ip = parseIp(host)) {
    entry.kind = NoProxyEntry::Kind::Ip;
    entry.ip = *ip;
    return entry;
  }
  // "*.example.com" is ".example.com"; "example.com" also matches itself.
  if (host.rfind("*.", 0) == 0) host.erase(0, 1);
  entry.kind = NoProxyEntry::Kind::Domain;
  // host[0] exists: parseNoProxy passes no empty entry, and an empty host has already returned
  // above.
  entry.matchesDomainItself = host[0] != '.';
  entry.domain = entry.matchesDomainItself ? "." + host : host;
  return entry;
}

// NO_PROXY read as Go's httpproxy reads it; nullopt when it is "*" (nothing
// proxied). Malformed entries are skipped.
std::optional<std::vector<NoProxyEntry>> parseNoProxy(std::string_view list) {
  // An empty list gives an empty vector, which is not the same as nullopt: the vector excludes
  // nothing, nullopt excludes every host.
  std::vector<NoProxyEntry> entries;
  while (true) {
    const auto comma = list.find(',');
    const std::string p = lowerAscii(trimBlanks(list.substr(0, comma)));
    // Counts only as a whole entry, but at any position: "a.com,*" drops what was collected and
    // gives nullopt.
    if (p == "*") return std::nullopt;
    if (!p.empty()) {
      if (auto entry = parseNoProxyEntry(p)) entries.push_back(std::move(*entry));
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return entries;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether a request to host:port goes through the proxy.
bool useProxy(std::string_view hostName, std::string_view port, std::string_view noProxy) {
  // localhost and loopback addresses are decided before NO_PROXY is read, so no setting sends them
  // through the proxy.
  if (hostName == "localhost") return false;
  const auto ip = parseIp(hostName);
  if (ip && isLoopback(*ip)) return false;
  const auto entries = parseNoProxy(noProxy);
  if (!entries) return false;
  const std::string host = lowerAscii(trimBlanks(hostName));
  for (const auto& e : *entries) {
    const bool portMatches = e.port.empty() || e.port == port;
    switch (e.kind) {
      case NoProxyEntry::Kind::Cidr:
        if (ip && samePrefix(e.ip, *ip, e.prefixBits)) return false;
        break;
      case NoProxyEntry::Kind::Ip:
        if (ip && e.ip == *ip && portMatches) return false;
        break;
      case NoProxyEntry::Kind::Domain:
        // The suffix test needs the dot and finds names below the domain. The domain itself is
        // compared without the dot, by substr(1), and only if the entry allows it.
        if ((endsWith(host, e.domain) || (e.matchesDomainItself && host == e.domain.substr(1))) && portMatches) {
          return false;
        }
        break;
    }
  }
  return true;
}

// The first of the variables that is set and not empty.
std::string envAny(const std::function<std::optional<std::string>(std::string_view)>& getEnv,
                   std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (auto value = getEnv(name); value && !value->empty()) return *value;
  }
  return {};
}

// A proxy value as written, or with "http://" in front when it is not a URL
// of a proxy scheme ("proxy:3128", "10.0.0.1:3128").
std::optional<std::string> proxyUrl(const std::string& value) {
  auto parsed = parseUrl(value);
  if (parsed && (parsed->scheme == "http" || parsed->scheme == "https" || parsed->scheme == "socks5")) return value;
  // The second parse guards the completed form as well: text that is no URL even with a scheme
  // gives nullopt.
  if (parseUrl("http://" + value)) return "http://" + value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> httpProxyFor(std::string_view url,
                                        const std::function<std::optional<std::string>(std::string_view)>& getEnv) {
  auto parsed = parseUrl(url);
  if (!parsed) return std::nullopt;
  std::string value;
  if (parsed->scheme == "https") {
    value = envAny(getEnv, {"HTTPS_PROXY", "https_proxy"});
  } else if (parsed->scheme == "http") {
    value = envAny(getEnv, {"HTTP_PROXY", "http_proxy"});
  }
  // Also reached for schemes other than http and https, which look up no variable.
  if (value.empty()) return std::nullopt;
  auto proxy = proxyUrl(value);
  if (!proxy) return std::nullopt;
  std::string port = parsed->port;
  if (port.empty()) port = parsed->scheme == "https" ? "443" : "80";
  if (!useProxy(parsed->hostname(), port, envAny(getEnv, {"NO_PROXY", "no_proxy"}))) return std::nullopt;
  return proxy;
}

namespace http {

// On success the Url has the scheme http or https and a host that is not empty. dialAddress builds
// on this, since it gives port 80 to every scheme but https.
Expected<Url> checkRequestUrl(std::string_view url) {
  auto parsed = parseUrl(url);
  if (!parsed) return fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return fail(requestError(url, fmt::format("unsupported protocol scheme {}", goQuote(parsed->scheme))));
  }
  if (parsed->host.empty()) return fail(requestError(url, "http: no Host in request URL"));
  return parsed;
}

std::string dialAddress(const Url& url) {
  std::string port = url.port;
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  return url.host + ":" + port;
}

// Errors that name the URL belong here, because this is the one place where redactUrl is applied
// to it.
Error requestError(std::string_view url, std::string_view detail, ErrorKind kind) {
  // Go shows the URL with its password; ours never does.
  return Error(fmt::format("Get {}: {}", goQuote(redactUrl(url)), detail), kind);
}

// The NotFound kind lets callers tell an unknown host from other connection failures without
// reading the text.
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
  // Only the step from https to http fails; http to https and a redirect within one scheme pass.
  // The error names the target, as that is the request being refused.
  if (origin && target && origin->scheme == "https" && target->scheme == "http") {
    return fail(requestError(to, "redirect from https to http refused"));
  }
  return {};
}

Error tooManyRedirectsError(std::string_view url) {
  return requestError(url, fmt::format("stopped after {} redirects", kHttpMaxRedirects));
}

// value is the limit that ran out, not the time measured. It appears only in the Stall and Total
// texts, addr only in the Connect text, and headDelivered matters only for Total.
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
    // Leaves the switch because the text depends on headDelivered: once the head has arrived this
    // is a failed body read, reported without the URL; before that the request itself failed.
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

}  // namespace http
}  // namespace updater::platform
