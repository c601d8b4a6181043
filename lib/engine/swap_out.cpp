#include "engine/swap_out.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/format.h"
#include "base/paths.h"
#include "engine/copy_tree.h"
#include "platform/long_path.h"
#include "platform/unicode.h"

namespace updater {
namespace {

using namespace std::chrono_literals;

constexpr int kRenameAttempts = 5;
constexpr int kDeleteAttempts = 5;
constexpr std::chrono::nanoseconds kFirstRenamePause = 200ms;

}  // namespace

std::chrono::nanoseconds grownPause(std::chrono::nanoseconds pause) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(pause.count()) * 1.5));
}

Status swapOutExisting(const std::string& target, Logger& logger, const EngineIo& io) {
  const std::string longTarget = longPath(target);
  // Whatever keeps us from examining it (missing, denied) leaves nothing to
  // clear. A link is the entry itself: it is moved aside, never written
  // through.
  if (!io.fs.lstat(longTarget)) return {};

  const std::string aside = target + ".old";
  // The aside name gets its own long form: it may cross the length limit
  // that the target stays under.
  const std::string longAside = longPath(aside);
  const std::string targetName = paths::base(target);
  const std::string asideName = paths::base(aside);
  // An earlier aside file that is still locked only makes the rename fail,
  // which the retries below report.
  (void)io.fs.remove(longAside);

  std::chrono::nanoseconds pause = kFirstRenamePause;
  std::optional<Error> renameError;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    auto renamed = io.fs.rename(longTarget, longAside);
    if (renamed) {
      ULOG(logger, "  Swapped out: {} \u2192 {}", targetName, asideName);
      return {};
    }
    renameError = renamed.error();
    if (attempt == kRenameAttempts) break;
    ULOG(logger, "  WARN: Rename {} \u2192 {} failed (attempt {}/{}): {}, retrying in {}...", targetName, asideName,
         attempt, kRenameAttempts, renamed.error().message(), goDuration(pause));
    io.clock.sleep(pause);
    pause = grownPause(pause);
  }

  ULOG(logger, "  WARN: All rename attempts failed, trying direct delete for {}", targetName);
  // The delete phase keeps the pause that the rename phase reached.
  std::optional<Error> deleteError;
  for (int attempt = 1; attempt <= kDeleteAttempts; ++attempt) {
    auto deleted = io.fs.remove(longTarget);
    if (deleted) {
      ULOG(logger, "  Deleted: {}", targetName);
      return {};
    }
    deleteError = deleted.error();
    if (attempt == kDeleteAttempts) break;
    ULOG(logger, "  WARN: Delete failed (attempt {}/{}): {}, retrying in {}...", attempt, kDeleteAttempts,
         deleted.error().message(), goDuration(pause));
    io.clock.sleep(pause);
  }

  return fail(
      fmt::format("failed to swap/delete {} after {} rename attempts and {} delete attempts: rename={}, delete={}",
                  targetName, kRenameAttempts, kDeleteAttempts, renameError->message(), deleteError->message()));
}

int cleanupOldFiles(const std::string& directory, Logger& logger, const EngineIo& io) {
  int removed = 0;
  const std::string root = longPath(directory);
  // The cleanup must never stop an update: every problem is passed over.
  (void)platform::walk(
      io.fs, root,
      [&](const std::string& path, const platform::FileInfo* info, const Error* error) -> Expected<platform::WalkStep> {
        if (error != nullptr || info == nullptr) return platform::WalkStep::Continue;
        if (info->isDirectory()) {
          // The user's data (_app_data, auth, ...) is in no backup: an
          // ".old" file there may be the only copy of what a release
          // shipped over it.
          if (path != root && isServiceDirectoryName(paths::base(path))) return platform::WalkStep::SkipDirectory;
          return platform::WalkStep::Continue;
        }
        if (!platform::equalFold(paths::ext(path), ".old")) return platform::WalkStep::Continue;
        if (io.fs.remove(path)) {
          ULOG(logger, "  Removed stale: {}", paths::base(path));
          ++removed;
        }
        return platform::WalkStep::Continue;
      });
  return removed;
}

}  // namespace updater
