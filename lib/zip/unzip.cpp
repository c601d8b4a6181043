#include "zip/unzip.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "platform/long_path.h"
#include "platform/unicode.h"
#include "zip/zip_reader.h"

namespace updater {
namespace {

// Entry content goes to its file through this buffer.
constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr std::uint64_t kProgressEvery = 100;

// A device name as Windows reads one: the element up to its first dot,
// trailing blanks dropped ("NUL.txt" and "con .log" open the device).
bool isDeviceName(std::string_view element) {
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string upper = asciiUpper(stem);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(upper).substr(3);
  // COM0 to COM9 and the superscript digits 1 to 3, as Windows reserves them.
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  return number == "\u00b9" || number == "\u00b2" || number == "\u00b3";
}

}  // namespace

// A name that Windows would not store as written, whatever the build: a
// device, an element ending in a dot or a blank (Windows drops those, so
// "KALDO.exe." would overwrite KALDO.exe), or a ":" (an alternate data
// stream of another file).
bool zipNameIsRefused(std::string_view name) {
  while (!name.empty()) {
    const std::size_t slash = name.find_first_of("/\\");
    const std::string_view element = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (element.empty() || element == "." || element == "..") continue;
    if (element.find(':') != std::string_view::npos) return true;
    if (element.back() == '.' || element.back() == ' ') return true;
    if (isDeviceName(element)) return true;
  }
  return false;
}

bool zipEntryIsReleaseRecord(std::string_view name) {
  // The elements of the path the entry lands on; only the first counts.
  std::vector<std::string_view> elements;
  while (!name.empty()) {
    const std::size_t slash = name.find_first_of("/\\");
    const std::string_view element = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
      continue;
    }
    elements.push_back(element);
  }
  return !elements.empty() && platform::equalFold(elements.front(), kReleaseRecordName);
}

std::optional<std::pair<std::string, std::string>> findCaseConflict(const std::vector<std::string>& names) {
  // Each path (and folder on a path) met so far, folded, with its spelling
  // and the name that brought it.
  struct Seen {
    std::string spelled;
    std::size_t name;
  };
  std::unordered_map<std::string, Seen> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::vector<std::string_view> elements;
    std::string_view rest = names[i];
    while (!rest.empty()) {
      const std::size_t slash = rest.find_first_of("/\\");
      const std::string_view element = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (element.empty() || element == ".") continue;
      if (element == "..") {
        if (!elements.empty()) elements.pop_back();
        continue;
      }
      elements.push_back(element);
    }
    std::string path;
    for (const std::string_view element : elements) {
      if (!path.empty()) path += '/';
      path += element;
      auto [found, added] = seen.try_emplace(platform::toLower(path), Seen{path, i});
      if (!added && found->second.spelled != path) return std::pair{names[found->second.name], names[i]};
    }
  }
  return std::nullopt;
}

namespace {

// Every entry of the archive, in the order of its central directory.
Status extract(ZipReader& reader, const std::string& destination, Logger& logger, platform::FileSystem& fs) {
  const std::vector<ZipEntry>& entries = reader.entries();
  ULOG(logger, "Zip contains {} entries", entries.size());
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const ZipEntry& entry : entries) names.push_back(entry.name);
  if (auto conflict = findCaseConflict(names)) {
    return fail(fmt::format("zip entries differ only in letter case: {} and {}", conflict->first, conflict->second));
  }
  // Before anything is written, as for the names above: a release that
  // brought its own record would have the installation name a release it
  // may not be.
  for (const ZipEntry& entry : entries) {
    if (zipEntryIsReleaseRecord(entry.name)) {
      return fail(fmt::format("zip entry {} would take the place of the record of the installed release", entry.name));
    }
  }

  // An entry must land strictly inside the destination: below it, not on it.
  const std::string prefix = paths::clean(destination) + paths::kSeparator;
  std::vector<char> buffer(kCopyBuffer);
  // Folders made so far: most files share their folder with the one before.
  std::unordered_set<std::string> made;
  std::uint64_t files = 0;

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& entry = entries[i];
    std::string name = entry.name;
    // Archives made on Windows may separate elements with "\".
    std::replace(name.begin(), name.end(), '\\', '/');
    const std::string path = paths::join({destination, name});
    if (!path.starts_with(prefix) || zipNameIsRefused(name)) return fail(Error("illegal zip path: " + entry.name));

    if (entry.isDirectory) {
      if (auto created = fs.createDirectories(longPath(path), 0755); !created) return created;
      made.insert(path);
      continue;
    }
    const std::string parent = paths::dir(path);
    if (!made.contains(parent)) {
      if (auto created = fs.createDirectories(longPath(parent), 0755); !created) return created;
      made.insert(parent);
    }
    auto content = reader.openEntry(i);
    if (!content) return fail(content.error());
    // A program in the release stays runnable on Linux; nothing else of the
    // mode is taken over (Windows takes none of it).
    std::uint32_t mode = 0666;
    if (entry.unixMode) mode |= *entry.unixMode & 0111;
    auto file = fs.create(longPath(path), mode);
    if (!file) return fail(file.error());
    for (;;) {
      auto got = content->read(buffer.data(), buffer.size());
      if (!got) return fail(got.error());
      if (*got == 0) break;
      if (auto written = file->write({buffer.data(), *got}); !written) return written;
    }
    // The data is only safe once the file closes without an error.
    if (auto closed = file->close(); !closed) return closed;
    ++files;
    if (files % kProgressEvery == 0) ULOG(logger, "  Extracted {} files...", files);
  }
  ULOG(logger, "  Total extracted: {} files", files);
  return {};
}

}  // namespace

Status unzip(const std::string& archive, const std::string& destination, Logger& logger, platform::FileSystem& fs) {
  ULOG(logger, "Opening zip archive: {}", archive);
  auto reader = ZipReader::open(archive, fs);
  if (!reader) return fail(reader.error());
  return extract(*reader, destination, logger, fs);
}

Status unzip(platform::File& archive, const std::string& destination, Logger& logger, platform::FileSystem& fs) {
  ULOG(logger, "Opening zip archive: {}", archive.path());
  auto reader = ZipReader::open(archive);
  if (!reader) return fail(reader.error());
  return extract(*reader, destination, logger, fs);
}

}  // namespace updater
