#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace updater {

// A URL split by the generic syntax (scheme://userinfo@host:port/path?query#fragment),
// with the rules and error texts of Go's net/url, whose behaviour the
// product's messages follow.
struct Url {
  std::string scheme;    // lower case; empty for a relative reference
  std::string userinfo;  // as written, without the "@"
  bool hasAuthority = false;
  std::string host;      // percent escapes decoded; an IPv6 literal keeps its brackets
  std::string port;      // digits only, empty when absent
  std::string path;      // percent escapes decoded
  std::string rawPath;   // the path as written
  std::string rawQuery;  // without the "?"
  std::string fragment;  // decoded, without the "#"

  // host without IPv6 brackets
  std::string hostname() const;
  // "host:port" or "host"
  std::string hostPort() const;
  // path as written plus "?query" when there is one; "/" for an empty path
  std::string requestTarget() const;
};

// Parses `text`; fails like Go's url.Parse: `parse "<text>": <reason>`
// (a control character, a bad percent escape, a bad port, ...).
Expected<Url> parseUrl(std::string_view text);

// "%20" -> " "; fails on a malformed escape with `invalid URL escape "%zz"`.
Expected<std::string> percentDecode(std::string_view text);

// The URL with the password of its user information shown as "***"
// ("https://user:***@host/..."): what a log, the console or an error text
// may show of it. Works on the text alone, so it also hides the password
// of a URL that does not parse; a URL without a password comes back as it is.
std::string redactUrl(std::string_view url);
// The same for every URL inside a text (a log line, an error, a command
// line), wherever "://" begins an authority.
std::string redactCredentials(std::string_view text);

}  // namespace updater
