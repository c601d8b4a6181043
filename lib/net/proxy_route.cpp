/*
 * Decides whether a request goes direct or through a proxy, and records the reason. A ProxyRouter
 * asks environmentRoute first: an answer from it is final even when it says direct, and only
 * nullopt hands the URL on to systemRoute. That tries the user's configuration script, then the
 * user's fixed proxy, then the machine default, and keeps the settings and failures it has read in
 * the router for later requests. The helpers before them reduce addresses to one 16-byte form, so
 * that the loopback, NO_PROXY and bypass checks agree on what counts as an address.
 */
#include "net/proxy_route.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/text.h"

namespace updater::net {

namespace {

// An IP address in its 16-byte form; IPv4 as ::ffff:a.b.c.d, so that an
// IPv4 entry and the same address written as IPv6 compare equal.
using IpAddress = std::array<std::uint8_t, 16>;

// Accepts plain digits only, with no sign or blanks. The caller's digit limit is also what keeps
// the sum from overflowing: with the 3 used here the result is at most 999, and range checks are
// left to the caller.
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
    // The last part takes all that is left instead of looking for a dot, so a fifth part ends up
    // inside it: in "1.2.3.4.5" it is "4.5", which parseDecimal refuses for its dot.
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

// Writes the groups from the left as they come and notes in gap the byte offset where "::" stood;
// the bytes after the gap are moved to the end once their number is known. Any text left over, a
// second "::" or a zone suffix such as "%eth0" makes the result nullopt.
std::optional<IpAddress> parseIpv6(std::string_view s) {
  IpAddress out{};
  std::size_t filled = 0;
  std::optional<std::size_t> gap;
  // A leading "::" is taken here because the loop expects each round to begin with a hex digit; a
  // single leading colon is therefore refused there.
  if (s.substr(0, 2) == "::") {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty() && filled < 16) {
    // An IPv4 tail takes the last four bytes.
    if (s.find(':') == std::string_view::npos && s.find('.') != std::string_view::npos) {
      if (filled + 4 > 16) return std::nullopt;
      const auto v4 = parseIpv4(s);
      if (!v4) return std::nullopt;
      for (auto b : *v4) out[filled++] = b;
      s = {};
      break;
    }
    std::size_t n = 0;
    std::uint32_t group = 0;
    // Reads up to five digits though a group has at most four, so that a fifth is seen and refused
    // below rather than left behind as unexplained text.
    while (n < s.size() && n < 5 && std::isxdigit(static_cast<unsigned char>(s[n]))) {
      const char c = s[n];
      const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      group = group * 16 + static_cast<std::uint32_t>(digit);
      ++n;
    }
    if (n == 0 || n > 4) return std::nullopt;
    out[filled++] = static_cast<std::uint8_t>(group >> 8);
    out[filled++] = static_cast<std::uint8_t>(group);
    s.remove_prefix(n);
    if (s.empty()) break;
    // A colon must be followed by something, so "1:" fails here, while "1::" passes and ends the
    // loop with the gap at the end.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (gap) return std::nullopt;
      gap = filled;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  if (gap) {
    // With all 16 bytes written, "::" would stand for nothing; it has to replace at least one
    // group.
    if (filled == 16) return std::nullopt;
    const std::size_t tail = filled - *gap;
    // Copies from the back so that overlapping ranges do not overwrite bytes still to be moved.
    // For "1::2:3", filled is 6 and gap is 2, so tail is 4: bytes 2 to 5 go to 12 to 15, and the
    // next loop clears 2 to 11, where old values remain.
    for (std::size_t i = 0; i < tail; ++i) out[15 - i] = out[filled - 1 - i];
    for (std::size_t i = *gap; i < 16 - tail; ++i) out[i] = 0;
  } else if (filled != 16) {
    return std::nullopt;
  }
  return out;
}

// Tries IPv4 first and stores it under the ::ffff: prefix. Text without a colon that is not dotted
// decimal is taken for a host name and gives nullopt, which callers use to tell names from
// addresses.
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

// Compares the whole bytes first, then the leading bits of the next one. The caller must keep bits
// within 0 to 128.
bool samePrefix(const IpAddress& a, const IpAddress& b, std::size_t bits) {
  for (std::size_t i = 0; i < bits / 8; ++i) {
    if (a[i] != b[i]) return false;
  }
  // Returning here also keeps a prefix of 128 bits from reading a[16], one past the end.
  if (bits % 8 == 0) return true;
  // For 12 bits, the remainder 4 gives 0xff << 4, cut to 0xf0, so only the upper half of the
  // second byte is compared.
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits % 8));
  return (a[bits / 8] & mask) == (b[bits / 8] & mask);
}

// Go's net.SplitHostPort: "host:port" or "[v6]:port"; a missing port or
// several colons outside brackets are errors.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  if (!s.empty() && s[0] == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    const std::string_view host = s.substr(1, close - 1);
    const std::string_view port = s.substr(close + 2);
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::pair{std::string(host), std::string(port)};
  }
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = s.substr(0, colon);
  // A colon left in the host means an unbracketed IPv6 address, as in "::1", whose last group must
  // not be taken for a port.
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(s.substr(colon + 1))};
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
  // Set for Cidr and Ip; a Domain entry leaves it zero.
  IpAddress ip{};
  std::size_t prefixBits = 0;  // Cidr: in the 16-byte form
  std::string domain;          // Domain: with a leading "."
  bool matchesDomainItself = false;
  std::string port;  // empty: any port
};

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
  // A failed split is no error: "example.com" and "::1" have no port to take off and go on whole,
  // with port left empty.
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
  entry.matchesDomainItself = host[0] != '.';
  entry.domain = entry.matchesDomainItself ? "." + host : host;
  return entry;
}

// NO_PROXY read as Go's httpproxy reads it; nullopt when it is "*" (nothing
// proxied). Malformed entries are skipped.
std::optional<std::vector<NoProxyEntry>> parseNoProxy(std::string_view list) {
  std::vector<NoProxyEntry> entries;
  while (true) {
    const auto comma = list.find(',');
    const std::string p = asciiLower(trimBlanks(list.substr(0, comma)));
    // A "*" anywhere in the list counts, and drops the entries collected so far. It must stay
    // distinct from an empty vector, which excludes no host.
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

bool isLoopbackHost(std::string_view hostName) {
  if (hostName == "localhost") return true;
  const auto ip = parseIp(hostName);
  return ip && isLoopback(*ip);
}

// Whether NO_PROXY sends a request to host:port straight to its server.
bool excludedByNoProxy(std::string_view hostName, std::string_view port, std::string_view noProxy) {
  // Empty for a host name, which rules out the Cidr and Ip entries; names are not resolved to
  // compare them with address entries.
  const auto ip = parseIp(hostName);
  const auto entries = parseNoProxy(noProxy);
  if (!entries) return true;
  const std::string host = asciiLower(trimBlanks(hostName));
  for (const auto& e : *entries) {
    const bool portMatches = e.port.empty() || e.port == port;
    switch (e.kind) {
      case NoProxyEntry::Kind::Cidr:
        if (ip && samePrefix(e.ip, *ip, e.prefixBits)) return true;
        break;
      case NoProxyEntry::Kind::Ip:
        if (ip && e.ip == *ip && portMatches) return true;
        break;
      case NoProxyEntry::Kind::Domain:
        // substr(1) takes off the stored leading dot to compare with the bare domain.
        if ((endsWith(host, e.domain) || (e.matchesDomainItself && host == e.domain.substr(1))) && portMatches) {
          return true;
        }
        break;
    }
  }
  return false;
}

// The first of the variables that is set and not empty.
std::string envAny(const std::function<std::optional<std::string>(std::string_view)>& getEnv,
                   std::initializer_list<std::string_view> names) {
  // A variable set to the empty string does not hide the next spelling: the search moves on as if
  // it were unset.
  for (auto name : names) {
    if (auto value = getEnv(name); value && !value->empty()) return *value;
  }
  return {};
}

// A proxy value as written, or with "http://" in front when it is not a URL
// of a proxy scheme ("proxy:3128", "10.0.0.1:3128").
std::optional<std::string> proxyUrl(const std::string& value) {
  // Parsing alone is not enough to accept the value, because the text before a colon may be a host
  // name instead of a scheme; hence the check against the known schemes before the prefix is
  // tried.
  auto parsed = parseUrl(value);
  if (parsed && (parsed->scheme == "http" || parsed->scheme == "https" || parsed->scheme == "socks5")) return value;
  if (parseUrl("http://" + value)) return "http://" + value;
  return std::nullopt;
}

bool isSeparatorOfLists(char c) { return c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The entries of a Windows list, without the empty ones.
std::vector<std::string_view> listEntries(std::string_view list) {
  // The results are views into list, so the caller's text must outlive them.
  std::vector<std::string_view> entries;
  while (!list.empty()) {
    std::size_t n = 0;
    while (n < list.size() && !isSeparatorOfLists(list[n])) ++n;
    if (n > 0) entries.push_back(list.substr(0, n));
    // Skips the separator as well when there is one; at the end of the list there is none left to
    // skip.
    list.remove_prefix(n < list.size() ? n + 1 : n);
  }
  return entries;
}

// "*" matches any run of characters, itself included; both sides lower case.
bool wildcardMatches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    // Tested before plain equality, so that a "*" in the pattern stays a wildcard even where the
    // text has a "*" too.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string defaultPort(const Url& url) {
  if (!url.port.empty()) return url.port;
  return url.scheme == "https" ? "443" : "80";
}

// The proxy's URL as the log may show it: scheme, host and port only.
std::string shownProxy(std::string_view proxy) {
  auto parsed = parseUrl(proxy);
  // Text that does not parse cannot be rebuilt from its parts, so it is shown as written but
  // passed through the redaction.
  if (!parsed || parsed->host.empty()) return redactCredentials(proxy);
  return parsed->scheme + "://" + parsed->hostPort();
}

std::string joined(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return fmt::format("{}; {}", a, b);
}

}  // namespace

std::optional<ProxyRoute> environmentRoute(std::string_view url, const EnvReader& getEnv) {
  auto parsed = parseUrl(url);
  if (!parsed) return std::nullopt;
  // Comes before the variables are read, so that neither they nor the system's settings can send
  // loopback traffic to a proxy.
  if (isLoopbackHost(parsed->hostname())) return ProxyRoute{"", std::string(kRouteLoopback), ""};
  std::string value;
  if (parsed->scheme == "https") {
    value = envAny(getEnv, {"HTTPS_PROXY", "https_proxy"});
  } else if (parsed->scheme == "http") {
    value = envAny(getEnv, {"HTTP_PROXY", "http_proxy"});
  }
  // Also ends here for schemes other than http and https. NO_PROXY has not been read yet: without
  // a proxy variable it has no effect, and the system's own bypass lists decide instead.
  if (value.empty()) return std::nullopt;
  const std::string source(kRouteEnvironment);
  auto proxy = proxyUrl(value);
  // A malformed variable still settles the route as direct; it does not fall through to the
  // system's settings, and the detail tells the log why.
  if (!proxy) return ProxyRoute{"", source, "the proxy variable is no URL"};
  if (excludedByNoProxy(parsed->hostname(), defaultPort(*parsed), envAny(getEnv, {"NO_PROXY", "no_proxy"}))) {
    return ProxyRoute{"", source, "NO_PROXY"};
  }
  return ProxyRoute{*proxy, source, ""};
}

std::optional<std::string> httpProxyFor(std::string_view url, const EnvReader& getEnv) {
  auto route = environmentRoute(url, getEnv);
  // Merges two cases that environmentRoute keeps apart, a decision to go direct and no decision at
  // all.
  if (!route || route->proxy.empty()) return std::nullopt;
  return route->proxy;
}

std::string describeRoute(std::string_view url, const ProxyRoute& route) {
  std::string where = route.source;
  if (!route.detail.empty()) where += ": " + route.detail;
  const std::string way = route.proxy.empty() ? std::string("direct") : shownProxy(route.proxy);
  // The assembled line is redacted once more because the detail can quote a script's answer or an
  // error message, which shownProxy never sees.
  return redactCredentials(fmt::format("Proxy for {}: {} ({})", redactUrl(url), way, where));
}

std::optional<ProxyCredentials> proxyCredentials(std::string_view proxyUrl) {
  auto parsed = parseUrl(proxyUrl);
  if (!parsed || parsed->userinfo.empty()) return std::nullopt;
  const std::string_view userinfo = parsed->userinfo;
  // Split before decoding, so that an escaped colon stays in its part: "us%3Aer:p%40ss" gives user
  // "us:er" and password "p@ss". Without a colon the whole text is the user and the password stays
  // empty.
  const auto colon = userinfo.find(':');
  const auto decoded = [](std::string_view part) {
    auto text = percentDecode(part);
    // A part whose escapes cannot be decoded is used as written instead of being dropped.
    return text ? *text : std::string(part);
  };
  ProxyCredentials credentials;
  credentials.user = decoded(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) credentials.password = decoded(userinfo.substr(colon + 1));
  return credentials;
}

std::optional<std::string> proxyAuthorization(std::string_view proxyUrl) {
  auto credentials = proxyCredentials(proxyUrl);
  if (!credentials) return std::nullopt;
  // The colon is written even when the password is empty, as Basic authentication expects it
  // between the two.
  return "Basic " + base64Encode(credentials->user + ":" + credentials->password);
}

std::optional<std::string> proxyFromList(std::string_view list, std::string_view scheme) {
  for (std::string_view entry : listEntries(list)) {
    const auto equals = entry.find('=');
    if (equals != std::string_view::npos && entry.find("://") > equals) {
      // Only the entry's side is lowered, so the scheme argument must already be in lower case.
      if (asciiLower(entry.substr(0, equals)) != scheme) continue;
      entry.remove_prefix(equals + 1);
    }
    if (const auto sep = entry.find("://"); sep != std::string_view::npos) {
      // Only plain HTTP proxies are spoken to; a SOCKS or TLS one is skipped.
      if (asciiLower(entry.substr(0, sep)) != "http") continue;
      entry.remove_prefix(sep + 3);
    }
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (entry.empty()) continue;
    std::string proxy = "http://" + std::string(entry);
    auto parsed = parseUrl(proxy);
    // An entry that carries a user name or password is passed over, like one without a host, and
    // the search goes on with the next.
    if (!parsed || parsed->host.empty() || !parsed->userinfo.empty()) continue;
    return proxy;
  }
  return std::nullopt;
}

bool bypassListMatches(std::string_view list, const Url& url) {
  const std::string host = asciiLower(url.hostname());
  const std::string port = defaultPort(url);
  for (std::string_view entry : listEntries(list)) {
    std::string pattern = asciiLower(trimBlanks(entry));
    if (pattern == "<local>") {
      // The address check is for IPv6, whose text can lack a dot just as a local name does.
      if (host.find('.') == std::string::npos && !parseIp(host)) return true;
      continue;
    }
    if (pattern.front() == '<') continue;  // "<-loopback>" and the like
    if (const auto sep = pattern.find("://"); sep != std::string::npos) {
      if (pattern.substr(0, sep) != url.scheme) continue;
      pattern.erase(0, sep + 3);
    }
    // A port after the last colon, unless the colon belongs to an IPv6 address.
    if (const auto colon = pattern.rfind(':');
        colon != std::string::npos && pattern.find(']') == std::string::npos && pattern.find(':') == colon) {
      const std::string wanted = pattern.substr(colon + 1);
      pattern.erase(colon);
      if (wanted != "*" && wanted != port) continue;
    }
    // Brackets come off so that "[::1]" is compared as "::1".
    if (pattern.size() > 2 && pattern.front() == '[' && pattern.back() == ']') {
      pattern = pattern.substr(1, pattern.size() - 2);
    }
    if (wildcardMatches(pattern, host)) return true;
  }
  return false;
}

// system may be null; routeFor then has only the environment to go by.
ProxyRouter::ProxyRouter(EnvReader getEnv, std::unique_ptr<SystemProxySettings> system)
    : getEnv_(std::move(getEnv)), system_(std::move(system)) {}
ProxyRouter::ProxyRouter(ProxyRouter&&) noexcept = default;
ProxyRouter& ProxyRouter::operator=(ProxyRouter&&) noexcept = default;
ProxyRouter::~ProxyRouter() = default;

ProxyRoute ProxyRouter::routeFor(std::string_view url) {
  if (auto fromEnvironment = environmentRoute(url, getEnv_)) return *fromEnvironment;
  auto parsed = parseUrl(url);
  if (!parsed || !system_) return ProxyRoute{"", std::string(kRouteNoProxy), ""};
  return systemRoute(*parsed);
}

// Each source that applies ends the search, even when its answer is direct. The cached members are
// written without a lock, so calls on one router must not overlap.
ProxyRoute ProxyRouter::systemRoute(const Url& url) {
  // Exactly one of the two is set after the first call, so a failed read is remembered and not
  // repeated either.
  if (!user_ && !userError_) {
    auto read = system_->userSettings();
    if (read) {
      user_ = std::move(*read);
    } else {
      userError_ = read.error();
    }
  }
  if (user_) {
    const SystemProxyConfig& user = *user_;
    std::string scriptFailure;
    if (user.autoDetect || !user.autoConfigUrl.empty()) {
      const std::string source(kRouteConfigurationScript);
      // Only a failure is kept. While the script works it is asked again for every request, since
      // its answer depends on the URL.
      if (!scriptError_) {
        // Only where the request goes, as browsers do: a script from a
        // hostile network could send its path, query or password anywhere.
        auto answer = system_->scriptProxyFor(fmt::format("{}://{}/", url.scheme, url.hostPort()), user);
        if (answer) {
          if (answer->empty()) return ProxyRoute{"", source, "DIRECT"};
          if (auto proxy = proxyFromList(*answer, url.scheme)) return ProxyRoute{*proxy, source, ""};
          // A script that answered has decided: with no usable proxy in the answer the request
          // goes direct, and the fixed proxy below is not tried.
          return ProxyRoute{"", source, fmt::format("no usable proxy in {}", goQuote(*answer))};
        }
        scriptError_ = answer.error();
      }
      scriptFailure = fmt::format("configuration script failed: {}", scriptError_->message());
    }
    if (!user.proxy.empty()) {
      // Where the script fails, the proxy set beside it still holds, as it
      // does for the system's own programs.
      const std::string source(kRouteInternetSettings);
      if (bypassListMatches(user.bypass, url)) return ProxyRoute{"", source, joined(scriptFailure, "bypass list")};
      if (auto proxy = proxyFromList(user.proxy, url.scheme)) return ProxyRoute{*proxy, source, scriptFailure};
      // A user proxy that covers only other schemes still ends the search here, so the machine
      // default is not consulted.
      return ProxyRoute{"", source, joined(scriptFailure, fmt::format("no proxy for {}", url.scheme))};
    }
    // Reached when the script failed and no fixed proxy stands beside it. The route is direct with
    // the failure as its detail, again without asking for the machine default.
    if (scriptError_) {
      return ProxyRoute{"", std::string(kRouteConfigurationScript), fmt::format("failed: {}", scriptError_->message())};
    }
  }
  // The outer optional says whether the system was asked, the inner one whether it had a default;
  // this way "none set" is cached as well.
  if (!machine_) machine_ = system_->machineDefault();
  if (const auto& machine = *machine_; machine && !machine->proxy.empty()) {
    const std::string source(kRouteWinHttpDefault);
    if (bypassListMatches(machine->bypass, url)) return ProxyRoute{"", source, "bypass list"};
    if (auto proxy = proxyFromList(machine->proxy, url.scheme)) return ProxyRoute{*proxy, source, ""};
    return ProxyRoute{"", source, fmt::format("no proxy for {}", url.scheme)};
  }
  std::string detail;
  // An unreadable user configuration is reported only here, where nothing else applied; a route
  // from the machine default does not mention it.
  if (userError_) detail = fmt::format("Internet settings unreadable: {}", userError_->message());
  return ProxyRoute{"", std::string(kRouteNoProxy), detail};
}

}  // namespace updater::net
