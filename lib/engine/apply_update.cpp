#include "engine/apply_update.h"

#include "base/paths.h"
#include "engine/copy_file.h"
#include "platform/long_path.h"
#include "platform/tree_walk.h"

namespace updater {
namespace {

constexpr int kProgressEvery = 50;

}  // namespace

Status applyUpdate(const std::string& stagingDirectory, const std::string& installDirectory, Logger& logger,
                   const EngineIo& io) {
  ULOG(logger, "Walking staged files in: {}", stagingDirectory);
  int files = 0;
  auto walked = walkRelative(
      io.fs, longPath(stagingDirectory),
      [&](const std::string& path, const std::string& relative,
          const platform::FileInfo& info) -> Expected<platform::WalkStep> {
        if (relative == ".") return platform::WalkStep::Continue;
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
