#include "engine/copy_tree.h"

#include <array>

#include <fmt/format.h>

#include "base/paths.h"
#include "engine/copy_file.h"
#include "platform/long_path.h"
#include "platform/tree_walk.h"
#include "platform/unicode.h"

namespace updater {
namespace {

constexpr std::array<std::string_view, 8> kServiceDirectories = {
    ".pytest_cache", ".git", "__pycache__", ".vscode", ".idea", "node_modules", "_app_data", "auth",
};
constexpr std::array<std::string_view, 3> kServiceExtensions = {".log", ".pyc", ".pyo"};

constexpr int kProgressEvery = 50;

// What the copy does with an entry by its kind and name.
enum class Skip { None, ServiceDirectory, ServiceFile, Link, Special };

Skip skipOf(const std::string& path, const platform::FileInfo& info) {
  const std::string name = paths::base(path);
  switch (info.kind) {
    case platform::EntryKind::Directory:
      return isServiceDirectoryName(name) ? Skip::ServiceDirectory : Skip::None;
    case platform::EntryKind::File:
      return isServiceFileName(name) ? Skip::ServiceFile : Skip::None;
    // A link's target may be a private file elsewhere, a device or a folder
    // outside the tree: it is never read through. Restores leave the links
    // of the install where they are, so the copy needs none of them.
    case platform::EntryKind::Symlink:
      return Skip::Link;
    // A FIFO, socket or device has no content to keep, and opening one may
    // block or never end.
    case platform::EntryKind::Other:
      return Skip::Special;
  }
  return Skip::Special;
}

// The walk does not follow links, the start included: a link or a file
// where a folder should be would otherwise be copied as one file (an empty
// one for a link to a folder) and the copy reported whole.
Status refuseNonFolderStart(const std::string& path, const platform::FileInfo& info) {
  if (info.isDirectory()) return {};
  const char* what = info.kind == platform::EntryKind::Symlink ? "a link, not a folder" : "not a folder";
  return fail(fmt::format("copy tree: {} is {}", path, what));
}

}  // namespace

bool isServiceDirectoryName(std::string_view name) {
  for (std::string_view service : kServiceDirectories) {
    if (platform::equalFold(name, service)) return true;
  }
  return false;
}

bool isServiceFileName(std::string_view name) {
  const std::string extension = platform::toLower(paths::ext(name));
  for (std::string_view service : kServiceExtensions) {
    if (extension == service) return true;
  }
  return false;
}

Status copyTree(const std::string& source, const std::string& destination, Logger& logger, const EngineIo& io) {
  ULOG(logger, "Copying tree: {} \u2192 {}", source, destination);
  int files = 0;
  // The error test comes first: an unreadable directory stops the copy
  // whatever its name, so that a backup never silently misses it.
  auto walked = walkRelative(
      io.fs, longPath(source),
      [&](const std::string& path, const std::string& relative,
          const platform::FileInfo& info) -> Expected<platform::WalkStep> {
        if (relative == ".") {
          if (auto start = refuseNonFolderStart(path, info); !start) return fail(start.error());
        }
        switch (skipOf(path, info)) {
          case Skip::ServiceDirectory:
            ULOG(logger, "  Skipping service directory: {}", relative);
            return platform::WalkStep::SkipDirectory;
          case Skip::ServiceFile:
            ULOG(logger, "  Skipping service file: {}", relative);
            return platform::WalkStep::Continue;
          case Skip::Link:
            ULOG(logger, "  Skipping link: {}", relative);
            return platform::WalkStep::Continue;
          case Skip::Special:
            ULOG(logger, "  Skipping special file: {}", relative);
            return platform::WalkStep::Continue;
          case Skip::None:
            break;
        }
        const std::string target = relative == "." ? destination : paths::join({destination, relative});
        if (info.isDirectory()) {
          // The source folder's permission, but always writable by us: a
          // read-only folder must not keep its own files out of the copy.
          if (auto made = io.fs.createDirectories(longPath(target), info.mode | 0700); !made) {
            return fail(made.error());
          }
          return platform::WalkStep::Continue;
        }
        ++files;
        if (files % kProgressEvery == 0) ULOG(logger, "  Copied {} files...", files);
        if (auto copied = copyFileIntoExistingDirectory(path, target, logger, io); !copied) {
          // What the listing showed as a file but opens as something else
          // (a FIFO under Wine, one swapped in meanwhile) is left out too.
          if (!errorIs(copied.error(), ErrorKind::NotRegularFile)) return fail(copied.error());
          --files;
          ULOG(logger, "  Skipping special file: {}", relative);
        }
        return platform::WalkStep::Continue;
      });
  ULOG(logger, "  Total files copied: {}", files);
  if (!walked || files == 0) return walked;
  // A copy is only whole once it is on the disk: a backup whose marker goes
  // next, or a restored install reported back.
  return io.fs.flushVolume(longPath(destination));
}

Expected<std::uint64_t> countCopiedFiles(const std::string& source, const EngineIo& io) {
  std::uint64_t files = 0;
  auto walked = walkRelative(io.fs, longPath(source),
                             [&](const std::string& path, const std::string& relative,
                                 const platform::FileInfo& info) -> Expected<platform::WalkStep> {
                               if (relative == ".") {
                                 if (auto start = refuseNonFolderStart(path, info); !start) {
                                   return fail(start.error());
                                 }
                               }
                               const Skip skip = skipOf(path, info);
                               if (skip == Skip::ServiceDirectory) return platform::WalkStep::SkipDirectory;
                               if (skip == Skip::None && info.kind == platform::EntryKind::File) ++files;
                               return platform::WalkStep::Continue;
                             });
  if (!walked) return fail(walked.error());
  return files;
}

}  // namespace updater
