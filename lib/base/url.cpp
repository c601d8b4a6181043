#include "base/url.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/text.h"

namespace updater {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

enum class Part { Path, Host, Fragment, Userinfo };

// Characters a host may hold as they are, besides letters and digits.
bool hostCharAllowed(char c) {
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:[]<>\"-_.~";
  return isAlpha(c) || isDigit(c) || kAllowed.find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

Expected<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return fail(fmt::format("invalid URL escape {}", goQuote(s.substr(i, 3))));
      }
      // A host may only escape bytes of UTF-8 sequences (and "%25" before a zone).
      if (part == Part::Host && hexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return fail(fmt::format("invalid URL escape {}", goQuote(s.substr(i, 3))));
      }
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
      continue;
    }
    if (part == Part::Host && !hostCharAllowed(c)) {
      return fail(fmt::format("invalid character {} in host name", goQuote(s.substr(i, 1))));
    }
    out += c;
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Status parseHost(std::string_view text, Url& url) {
  std::string_view host = text;
  std::string_view colonPort;
  if (!host.empty() && host[0] == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return fail(std::string("missing ']' in host"));
    colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return fail(fmt::format("invalid port {} after host", goQuote(colonPort)));
    }
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return fail(fmt::format("invalid port {} after host", goQuote(colonPort)));
    }
    host = host.substr(0, colon);
  }
  auto decoded = unescape(host, Part::Host);
  if (!decoded) return fail(decoded.error());
  url.host = *decoded;
  url.port = colonPort.empty() ? std::string() : std::string(colonPort.substr(1));
  return {};
}

bool validUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    if (isAlpha(c) || isDigit(c) || kAllowed.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

Status parseWithoutFragment(std::string_view raw, Url& url) {
  if (hasControlByte(raw)) return fail(std::string("net/url: invalid control character in URL"));
  std::string_view rest = raw;
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(std::string("missing protocol scheme"));
      url.scheme = asciiLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (url.scheme.empty()) {
      const auto colon = rest.find(':');
      const auto slash = rest.find('/');
      if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        return fail(std::string("first path segment in URL cannot contain colon"));
      }
    } else {
      // "mailto:x": no path of its own to decode
      url.rawPath.assign(rest);
      return {};
    }
  }
  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    url.hasAuthority = true;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const auto info = authority.substr(0, at);
      if (!validUserinfo(info)) return fail(std::string("net/url: invalid userinfo"));
      url.userinfo.assign(info);
      authority = authority.substr(at + 1);
    }
    if (auto host = parseHost(authority, url); !host) return host;
  }
  auto path = unescape(rest, Part::Path);
  if (!path) return fail(path.error());
  url.path = *path;
  url.rawPath.assign(rest);
  return {};
}

// Bytes that may not stand as they are in a request line.
bool escapeInTarget(unsigned char c) {
  static constexpr std::string_view kEscaped = " \"<>\\^`{|}";
  return c < 0x20 || c >= 0x7f || kEscaped.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string Url::hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string Url::hostPort() const { return port.empty() ? host : host + ":" + port; }

std::string Url::requestTarget() const {
  std::string target;
  const std::string_view written = rawPath.empty() ? std::string_view("/") : std::string_view(rawPath);
  for (unsigned char c : written) {
    if (escapeInTarget(c)) {
      target += fmt::format("%{:02X}", c);
    } else {
      target += static_cast<char>(c);
    }
  }
  if (!rawQuery.empty()) {
    target += '?';
    for (unsigned char c : rawQuery) {
      if (escapeInTarget(c)) {
        target += fmt::format("%{:02X}", c);
      } else {
        target += static_cast<char>(c);
      }
    }
  }
  return target;
}

Expected<Url> parseUrl(std::string_view text) {
  Url url;
  std::string_view main = text;
  std::string_view fragment;
  const auto hash = text.find('#');
  if (hash != std::string_view::npos) {
    main = text.substr(0, hash);
    fragment = text.substr(hash + 1);
  }
  if (auto parsed = parseWithoutFragment(main, url); !parsed) {
    return fail(Error::wrap(fmt::format("parse {}", goQuote(redactUrl(main))), parsed.error()));
  }
  if (!fragment.empty()) {
    auto decoded = unescape(fragment, Part::Fragment);
    if (!decoded) return fail(Error::wrap(fmt::format("parse {}", goQuote(redactUrl(text))), decoded.error()));
    url.fragment = *decoded;
  }
  return url;
}

Expected<std::string> percentDecode(std::string_view text) { return unescape(text, Part::Path); }

namespace {

// How far the user information after "://" at `start` may reach: to the
// first "?", "#" or white space (a URL inside a text ends there too). A "/"
// does not end it: a password with an unescaped "/" is still a password,
// and hiding too much of an odd URL is better than showing a secret.
std::size_t authorityEnd(std::string_view text, std::size_t start) {
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'') {
      return i;
    }
  }
  return text.size();
}

}  // namespace

std::string redactCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", scheme + 3)) {
    const std::size_t start = scheme + 3;
    if (start < done) continue;
    const std::size_t end = authorityEnd(text, start);
    const std::string_view authority = text.substr(start, end - start);
    // The user information ends at the last "@"; the password is what
    // follows its first ":", which comes before any "/" (a local path such
    // as file:///C:/a@b has none).
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos || colon > authority.find('/')) continue;
    out.append(text.substr(done, start + colon + 1 - done));
    out.append("***");
    done = start + at;
  }
  out.append(text.substr(done));
  return out;
}

std::string redactUrl(std::string_view url) { return redactCredentials(url); }

}  // namespace updater
