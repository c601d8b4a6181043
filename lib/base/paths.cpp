#include "base/paths.h"

#include "base/text.h"

#include <cstddef>
#include <string>
#include <string_view>

// The rules mirror Go's path/filepath, which the product's messages were
// designed around; odd-looking results such as "C:" cleaning to "C:." are
// kept on purpose so that paths read the same in every message.
namespace updater::paths {

namespace {

bool isWinSlash(char c) { return c == '\\' || c == '/'; }

char toUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string fromSlash(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// True when s begins with prefix, ignoring ASCII case and treating both
// slashes alike, and the prefix ends s or is followed by a separator.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (isWinSlash(prefix[i])) {
      if (!isWinSlash(s[i])) return false;
    } else if (toUpperAscii(prefix[i]) != toUpperAscii(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || isWinSlash(s[prefix.size()]);
}

// Length of "\\host\share" starting after the leading prefixLen characters:
// everything up to the second separator, or all of it.
std::size_t uncLen(std::string_view path, std::size_t prefixLen) {
  int count = 0;
  for (std::size_t i = prefixLen; i < path.size(); ++i) {
    if (isWinSlash(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

std::size_t volumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;  // drive letter (not checked to be A-Z)
  if (path.empty() || !isWinSlash(path[0])) return 0;
  if (hasPrefixFold(path, R"(\\.\UNC)")) return uncLen(path, std::string_view(R"(\\.\UNC\)").size());
  if (hasPrefixFold(path, R"(\\.)") || hasPrefixFold(path, R"(\\?)") || hasPrefixFold(path, R"(\??)")) {
    // Device paths: the component after the prefix belongs to the volume,
    // so cleaning "\\?\C:\" keeps its trailing separator.
    if (path.size() == 3) return 3;
    const std::string_view rest = path.substr(4);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (isWinSlash(rest[i])) return 4 + i;
    }
    return path.size();
  }
  if (path.size() >= 2 && isWinSlash(path[1])) return uncLen(path, 2);
  return 0;
}

// Output buffer of clean() that only copies once the result departs from
// the input; whether it did matters to the Windows post-processing below.
class LazyBuf {
 public:
  LazyBuf(std::string_view path, std::string_view volAndPath, std::size_t volLen)
      : path_(path), volAndPath_(volAndPath), volLen_(volLen) {}

  char index(std::size_t i) const { return copied_ ? buf_[i] : path_[i]; }

  void append(char c) {
    if (!copied_) {
      if (w < path_.size() && path_[w] == c) {
        ++w;
        return;
      }
      buf_.assign(path_.substr(0, w));
      copied_ = true;
    }
    if (w < buf_.size()) {
      buf_[w] = c;
    } else {
      buf_.push_back(c);
    }
    ++w;
  }

  bool copied() const { return copied_; }
  std::string_view written() const { return std::string_view(buf_).substr(0, w); }

  void prepend(std::string_view prefix) {
    buf_.resize(w);
    buf_.insert(0, prefix);
    w += prefix.size();
  }

  std::string str() const {
    if (!copied_) return std::string(volAndPath_.substr(0, volLen_ + w));
    std::string out(volAndPath_.substr(0, volLen_));
    out.append(buf_, 0, w);
    return out;
  }

  std::size_t w = 0;

 private:
  std::string_view path_;
  std::string_view volAndPath_;
  std::size_t volLen_;
  std::string buf_;
  bool copied_ = false;
};

// Keeps cleaning from turning a relative path into a drive-relative or
// device path: "a\..\c:" would read as drive C:, "\a\..\??\c:" as \??\c:.
void postCleanWindows(LazyBuf& out, std::size_t volLen) {
  if (volLen != 0 || !out.copied()) return;
  const std::string_view written = out.written();
  for (const char c : written) {
    if (isWinSlash(c)) break;
    if (c == ':') {
      out.prepend(".\\");
      return;
    }
  }
  if (written.size() >= 3 && isWinSlash(written[0]) && written[1] == '?' && written[2] == '?') {
    out.prepend("\\.");
  }
}

std::string cleanImpl(std::string_view original, bool win) {
  const auto isSep = [win](char c) { return win ? isWinSlash(c) : c == '/'; };
  const char sep = win ? '\\' : '/';
  const std::size_t volLen = win ? volumeNameLen(original) : 0;
  const std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen > 1 && isSep(original[0]) && isSep(original[1])) return fromSlash(original);  // UNC
    return std::string(original) + ".";
  }

  const bool rooted = isSep(path[0]);
  const std::size_t n = path.size();
  LazyBuf out(path, original, volLen);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where a ".." can no longer backtrack
  if (rooted) {
    out.append(sep);
    r = dotdot = 1;
  }

  while (r < n) {
    if (isSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
      r += 2;
      if (out.w > dotdot) {
        --out.w;
        while (out.w > dotdot && !isSep(out.index(out.w))) --out.w;
      } else if (!rooted) {
        if (out.w > 0) out.append(sep);
        out.append('.');
        out.append('.');
        dotdot = out.w;
      }
    } else {
      if ((rooted && out.w != 1) || (!rooted && out.w != 0)) out.append(sep);
      for (; r < n && !isSep(path[r]); ++r) out.append(path[r]);
    }
  }

  if (out.w == 0) out.append('.');
  if (!win) return out.str();
  postCleanWindows(out, volLen);
  return fromSlash(out.str());
}

}  // namespace

namespace windows {

bool isSeparator(char c) { return isWinSlash(c); }

std::string volumeName(std::string_view path) { return fromSlash(path.substr(0, volumeNameLen(path))); }

std::string clean(std::string_view path) { return cleanImpl(path, true); }

std::string join(std::initializer_list<std::string_view> elements) {
  std::string b;
  char last = 0;
  for (std::string_view e : elements) {
    if (b.empty()) {
      // The first non-empty element goes in unchanged.
    } else if (isWinSlash(last)) {
      // Leading separators of the next element would make "\" + "\a" a UNC
      // path; "\\" + "host" still gives "\\host".
      while (!e.empty() && isWinSlash(e.front())) e.remove_prefix(1);
      if (b.size() == 1 && hasPrefixFold(e, "??")) b += ".\\";  // not \??\ (a device path)
    } else if (last == ':') {
      // "C:" + "a" stays drive-relative ("C:a"); "C:" + "\a" is absolute.
    } else {
      b += '\\';
      last = '\\';
    }
    if (!e.empty()) {
      b += e;
      last = e.back();
    }
  }
  if (b.empty()) return {};
  return clean(b);
}

std::string dir(std::string_view path) {
  const std::string vol = volumeName(path);
  std::size_t end = path.size();  // one past the last separator after the volume
  while (end > vol.size() && !isWinSlash(path[end - 1])) --end;
  const std::string d = clean(path.substr(vol.size(), end - vol.size()));
  if (d == "." && vol.size() > 2) return vol;  // UNC share
  return vol + d;
}

std::string base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isWinSlash(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeNameLen(path));
  std::size_t start = path.size();
  while (start > 0 && !isWinSlash(path[start - 1])) --start;
  path.remove_prefix(start);
  if (path.empty()) return "\\";
  return std::string(path);
}

std::string ext(std::string_view path) {
  for (std::size_t i = path.size(); i > 0 && !isWinSlash(path[i - 1]); --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

bool isAbs(std::string_view path) {
  const std::size_t l = volumeNameLen(path);
  if (l == 0) return false;
  if (isWinSlash(path[0]) && isWinSlash(path[1])) return true;  // UNC and device paths
  path.remove_prefix(l);
  return !path.empty() && isWinSlash(path[0]);
}

bool isRoot(std::string_view path) {
  const std::string cleaned = clean(path);
  const std::string_view rest = std::string_view(cleaned).substr(volumeNameLen(cleaned));
  return rest.empty() || rest == "\\";
}

std::string withoutLongPathPrefix(std::string_view path) {
  constexpr std::string_view kUnc = R"(\\?\UNC\)";
  constexpr std::string_view kLocal = R"(\\?\)";
  if (path.size() > kUnc.size() && asciiUpper(path.substr(0, kUnc.size())) == kUnc) {
    return "\\\\" + std::string(path.substr(kUnc.size()));
  }
  if (path.starts_with(kLocal) && isAbs(path.substr(kLocal.size()))) return std::string(path.substr(kLocal.size()));
  return std::string(path);
}

}  // namespace windows

namespace posix {

bool isSeparator(char c) { return c == '/'; }

std::string clean(std::string_view path) { return cleanImpl(path, false); }

std::string join(std::initializer_list<std::string_view> elements) {
  // Everything from the first non-empty element on, empty ones included
  // (they only add a separator that cleaning removes).
  std::string joined;
  bool started = false;
  for (std::string_view e : elements) {
    if (!started && e.empty()) continue;
    if (started) joined += '/';
    joined += e;
    started = true;
  }
  if (!started) return {};
  return clean(joined);
}

std::string dir(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] != '/') --end;
  return clean(path.substr(0, end));
}

std::string base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string ext(std::string_view path) {
  for (std::size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

bool isAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool isRoot(std::string_view path) { return clean(path) == "/"; }

std::string withoutLongPathPrefix(std::string_view path) { return std::string(path); }

}  // namespace posix

}  // namespace updater::paths
