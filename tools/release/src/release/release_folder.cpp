/*
 * Checks what kaldo-release pack is given before anything is written: the release folder itself
 * and the version that goes into the archive's name. examineReleaseFolder goes from the cheap
 * questions to the dear ones: the folder's own kind, the names at its top, then the full listing,
 * sorted once and used by the steps after it. The first problem ends the examination with its
 * one-line reason. What is merely worth a warning, service entries and whether Updater.exe is
 * there, is returned in the result beside the inputs.
 */
#include "release/release_folder.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/format.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "bootstrap/release_record.h"
#include "engine/checks.h"
#include "engine/copy_tree.h"
#include "platform/long_path.h"
#include "platform/unicode.h"
#include "zip/unzip.h"

namespace updater::release {
namespace {

// Divides by 2^20, so a minimum of 524288 bytes is shown as 0.50 MB.
constexpr double kBytesPerMB = 1048576.0;

// Why the updater would not install an entry of this name ("/" between
// elements, a folder's name ending in "/"), if it would not.
std::optional<std::string> nameProblem(std::string_view name) {
  // Quoted before the UTF-8 check, because that message needs it most: a stray byte is shown as an
  // escape such as \xe9 and the line stays readable.
  const std::string quoted = goQuote(name);
  if (!utf8::isValid(name)) return fmt::format("the name {} is not UTF-8", quoted);
  // Only Linux names can hold one; the updater would take it for a folder.
  if (name.find('\\') != std::string_view::npos) {
    return fmt::format("the name {} holds a backslash, which the updater takes for a folder separator", quoted);
  }
  // A colon is caught here with its own explanation, which is why the character list below does
  // not hold one.
  if (zipNameIsRefused(name)) {
    return fmt::format(
        "the updater refuses the name {}: Windows cannot hold it as written (a device name, an element ending in a "
        "dot or a blank, or a \":\")",
        quoted);
  }
  // Going byte by byte cannot split a character, since every byte of a multi-byte UTF-8 character
  // is 0x80 or above. The cast matters for the same bytes: where char is signed they would be
  // negative and count as control characters.
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
      return fmt::format("the name {} holds {}, which Windows does not allow in a name", quoted,
                         goQuote(std::string_view(&c, 1)));
    }
  }
  return std::nullopt;
}

// A file that is not required may be missing, but one that is there is held to the same kind and
// size as a required one: an Updater.exe of 524287 bytes is refused, no Updater.exe is not.
Status checkRequiredFiles(const std::string& folder, platform::FileSystem& fs) {
  // In the updater's order, so that both name the same file first.
  for (const ReleaseFile& file : kReleaseFiles) {
    auto info = fs.lstat(paths::join({folder, file.name}));
    if (!info) {
      if (!errorIs(info.error(), ErrorKind::NotFound)) return fail(info.error());
      if (file.required) return fail(fmt::format("the release folder has no {} at its top level", file.name));
      continue;
    }
    if (info->kind != platform::EntryKind::File) {
      return fail(fmt::format("{} in the release folder is not a file", file.name));
    }
    if (info->size < file.minimumBytes) {
      return fail(fmt::format(
          "{} is {} bytes, below the updater's minimum of {} bytes ({:.2f} MB): the updater would refuse the release "
          "as a broken build",
          file.name, info->size, file.minimumBytes, static_cast<double>(file.minimumBytes) / kBytesPerMB));
    }
  }
  return {};
}

// The outermost service folders, and service files outside them.
std::vector<std::string> serviceEntriesOf(const std::vector<ZipInput>& inputs) {
  // Needs the inputs sorted by name, so that a folder comes before what it holds: "_app_data/" is
  // recorded first and "_app_data/logs/" is then skipped as inside it. The recorded names keep
  // their "/", so a folder "logs/" does not swallow a file "logs.txt".
  std::vector<std::string> found;
  std::vector<std::string> serviceFolders;
  for (const ZipInput& input : inputs) {
    const std::string_view name = input.name;
    bool inside = false;
    for (const std::string& folder : serviceFolders) inside = inside || name.starts_with(folder);
    if (inside) continue;
    // The last slash goes first, or the search for the last element would end on it and find
    // nothing: "plugins/a/node_modules/" gives "node_modules".
    const std::string_view last = input.isFolder() ? name.substr(0, name.size() - 1) : name;
    const std::string_view element = last.substr(last.rfind('/') == std::string_view::npos ? 0 : last.rfind('/') + 1);
    if (input.isFolder() ? isServiceDirectoryName(element) : isServiceFileName(element)) {
      found.emplace_back(name);
      if (input.isFolder()) serviceFolders.emplace_back(name);
    }
  }
  return found;
}

}  // namespace

Expected<ReleaseFolder> examineReleaseFolder(const std::string& folder, platform::FileSystem& fs) {
  auto info = fs.lstat(longPath(folder));
  if (!info) {
    if (errorIs(info.error(), ErrorKind::NotFound)) {
      return fail(fmt::format("the release folder {} does not exist", folder));
    }
    return fail(Error::wrap("the release folder cannot be read", info.error()));
  }
  if (info->kind == platform::EntryKind::Symlink) {
    return fail(fmt::format("the release folder {} is a symbolic link or junction; name the folder itself", folder));
  }
  if (!info->isDirectory()) return fail(fmt::format("the release folder {} is not a folder", folder));

  // Of any kind, and before the walk that would refuse a link or a pipe for
  // what it is: the updater refuses an archive that holds this name at its
  // top in any letter case, since Windows takes every spelling for the
  // record itself.
  auto top = fs.listNames(longPath(folder));
  if (!top) return fail(Error::wrap("the release folder cannot be read", top.error()));
  for (const std::string& name : *top) {
    if (platform::equalFold(name, kReleaseRecordName)) {
      return fail(fmt::format(
          "the release folder holds {}, the updater's record of an installed release: an installation from it would "
          "name a release it may not be; remove it",
          name));
    }
  }

  ReleaseFolder release;
  auto inputs = listZipInputs(folder, fs);
  if (!inputs) return fail(inputs.error());
  release.inputs = std::move(*inputs);
  // The writer's order, so that the first problem named is always the same.
  std::sort(release.inputs.begin(), release.inputs.end(),
            [](const ZipInput& a, const ZipInput& b) { return a.name < b.name; });
  for (const ZipInput& input : release.inputs) {
    const std::string_view name = input.name;
    // A folder is judged without its slash, so "plugins./" is refused, and named in the message,
    // as "plugins.".
    if (auto problem = nameProblem(input.isFolder() ? name.substr(0, name.size() - 1) : name)) return fail(*problem);
  }
  std::vector<std::string> names;
  names.reserve(release.inputs.size());
  for (const ZipInput& input : release.inputs) names.push_back(input.name);
  if (auto conflict = findCaseConflict(names)) {
    return fail(fmt::format(
        "the names {} and {} differ only in letter case: Windows holds them as one file, so the updater refuses "
        "the release",
        goQuote(conflict->first), goQuote(conflict->second)));
  }
  if (auto checked = checkRequiredFiles(longPath(folder), fs); !checked) return fail(checked.error());
  release.serviceEntries = serviceEntriesOf(release.inputs);
  release.hasUpdater = std::any_of(release.inputs.begin(), release.inputs.end(),
                                   [](const ZipInput& input) { return input.name == "Updater.exe"; });
  return release;
}

Status checkVersion(std::string_view version) {
  if (version.empty()) return fail("the version is empty");
  for (const char c : version) {
    // Plain ASCII ranges, so the answer depends on no locale and the bytes of a Cyrillic letter
    // fail. "/" is not among them, which keeps a version such as "2.0/../../x" from leading out of
    // the output folder.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == '_' || c == '+';
    if (!allowed) {
      return fail(fmt::format(
          "the version {} would make an unsafe archive name: only letters, digits, \".\", \"-\", \"_\" and \"+\" may "
          "be used",
          goQuote(version)));
    }
  }
  return {};
}

}  // namespace updater::release
