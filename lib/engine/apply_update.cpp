#include "engine/apply_update.h"

#include <fmt/format.h>

#include "base/paths.h"
#include "engine/copy_file.h"
#include "platform/long_path.h"
#include "platform/tree_walk.h"

namespace updater {
namespace {

constexpr int kProgressEvery = 50;

}  // namespace

Status refuseWritesThroughLinks(const std::string& source, const std::string& target, const EngineIo& io) {
  return walkRelative(
      io.fs, longPath(source),
      [&](const std::string&, const std::string& relative,
          const platform::FileInfo& info) -> Expected<platform::WalkStep> {
        if (relative == ".") return platform::WalkStep::Continue;
        const std::string place = paths::join({target, relative});
        auto there = io.fs.lstat(longPath(place));
        // Nothing there, nothing below it either; a place that cannot be
        // examined is the copy's to report.
        if (!there) return info.isDirectory() ? platform::WalkStep::SkipDirectory : platform::WalkStep::Continue;
        switch (there->kind) {
          case platform::EntryKind::Symlink:
            return fail(fmt::format(
                "{} is a link: {} would be written through it, outside {}; move or remove the link and try again",
                place, relative, target));
          case platform::EntryKind::Other:
            return fail(fmt::format("{} is no file or folder (a FIFO, socket or device): {} would replace it", place,
                                    relative));
          case platform::EntryKind::Directory:
            return platform::WalkStep::Continue;
          case platform::EntryKind::File:
            break;
        }
        // A file where the source has a folder: the copy reports it.
        return info.isDirectory() ? platform::WalkStep::SkipDirectory : platform::WalkStep::Continue;
      });
}

Status applyUpdate(const std::string& stagingDirectory, const std::string& installDirectory, Logger& logger,
                   const EngineIo& io) {
  ULOG(logger, "Walking staged files in: {}", stagingDirectory);
  // Refused before the first file is written: an update stopped half-way
  // would need the rollback.
  if (auto safe = refuseWritesThroughLinks(stagingDirectory, installDirectory, io); !safe) {
    ULOG(logger, "  Total applied: 0 files");
    return safe;
  }
  int files = 0;
  auto walked = walkRelative(
      io.fs, longPath(stagingDirectory),
      [&](const std::string& path, const std::string& relative,
          const platform::FileInfo& info) -> Expected<platform::WalkStep> {
        if (relative == ".") return platform::WalkStep::Continue;
        // The staging folder is ours and holds files and folders only;
        // anything else would be read through or block the copy.
        if (info.kind == platform::EntryKind::Symlink || info.kind == platform::EntryKind::Other) {
          return fail(fmt::format("staged {} is no file or folder", path));
        }
        const std::string target = paths::join({installDirectory, relative});
        if (info.isDirectory()) {
          if (auto made = io.fs.createDirectories(longPath(target), 0755); !made) return fail(made.error());
          return platform::WalkStep::Continue;
        }
        if (auto made = io.fs.createDirectories(longPath(paths::dir(target)), 0755); !made) {
          return fail(made.error());
        }
        ++files;
        if (files % kProgressEvery == 0) ULOG(logger, "  Applied {} files...", files);
        if (auto copied = copyFileIntoExistingDirectory(path, target, logger, io); !copied) {
          return fail(copied.error());
        }
        return platform::WalkStep::Continue;
      });
  ULOG(logger, "  Total applied: {} files", files);
  if (!walked || files == 0) return walked;
  // The update counts as applied only once its files are on the disk.
  return io.fs.flushVolume(longPath(installDirectory));
}

}  // namespace updater
