#include "base/version.h"

#include <algorithm>
#include <string>
#include <vector>

namespace updater {
namespace {

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Numbers of any length, compared without converting them.
int compareNumbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a == b ? 0 : (a < b ? -1 : 1);
}

struct Version {
  std::vector<std::string_view> release;
  std::vector<std::string_view> preRelease;  // empty: a release
};

std::optional<Version> parse(std::string_view text) {
  text = text.substr(0, text.find('+'));
  Version v;
  const std::size_t hyphen = text.find('-');
  v.release = split(text.substr(0, hyphen), '.');
  for (std::string_view number : v.release) {
    if (!isDigits(number)) return std::nullopt;
  }
  if (hyphen != std::string_view::npos) {
    v.preRelease = split(text.substr(hyphen + 1), '.');
    for (std::string_view part : v.preRelease) {
      if (!isIdentifier(part)) return std::nullopt;
    }
  }
  return v;
}

int comparePreRelease(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool aNumber = isDigits(a[i]);
    const bool bNumber = isDigits(b[i]);
    int order = 0;
    if (aNumber && bNumber) {
      order = compareNumbers(a[i], b[i]);
    } else if (aNumber != bNumber) {
      order = aNumber ? -1 : 1;
    } else if (a[i] != b[i]) {
      order = a[i] < b[i] ? -1 : 1;
    }
    if (order != 0) return order;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  const auto left = parse(a);
  const auto right = parse(b);
  if (!left || !right) return std::nullopt;
  const std::size_t numbers = std::max(left->release.size(), right->release.size());
  for (std::size_t i = 0; i < numbers; ++i) {
    const std::string_view x = i < left->release.size() ? left->release[i] : "0";
    const std::string_view y = i < right->release.size() ? right->release[i] : "0";
    if (const int order = compareNumbers(x, y); order != 0) return order;
  }
  const bool leftPre = !left->preRelease.empty();
  const bool rightPre = !right->preRelease.empty();
  if (leftPre != rightPre) return leftPre ? -1 : 1;
  return comparePreRelease(left->preRelease, right->preRelease);
}

}  // namespace updater
