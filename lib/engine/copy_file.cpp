#include "engine/copy_file.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/format.h"
#include "base/paths.h"
#include "engine/swap_out.h"
#include "platform/long_path.h"

namespace updater {
namespace {

using namespace std::chrono_literals;

constexpr int kCreateAttempts = 5;
constexpr std::chrono::nanoseconds kFirstCreatePause = 300ms;

}  // namespace

Status copyFile(const std::string& source, const std::string& target, Logger& logger, const EngineIo& io) {
  if (auto made = io.fs.createDirectories(longPath(paths::dir(target)), 0755); !made) return made;
  return copyFileIntoExistingDirectory(source, target, logger, io);
}

Status copyFileIntoExistingDirectory(const std::string& source, const std::string& target, Logger& logger,
                                     const EngineIo& io) {
  auto in = io.fs.openRead(longPath(source));
  if (!in) return fail(in.error());
  // A FIFO would block the copy, a device fill the disk: only a regular
  // file's bytes are copied, whatever a link or a swap put at the path.
  auto kind = in->kind();
  if (!kind) return fail(kind.error());
  if (*kind != platform::EntryKind::File) {
    return fail(Error(fmt::format("copy {}: not a regular file", source), ErrorKind::NotRegularFile));
  }

  // The file keeps its permission bits on Linux: a private file stays
  // private in a backup and after a restore, a program stays runnable.
  // Windows has no such bits.
  std::uint32_t mode = 0666;
  if (auto bits = in->permissionBits()) mode = *bits & 0777;

  if (auto cleared = swapOutExisting(target, logger, io); !cleared) {
    return fail(Error::wrap(fmt::format("clearing {} for overwrite", target), cleared.error()));
  }

  const std::string longTarget = longPath(target);
  std::chrono::nanoseconds pause = kFirstCreatePause;
  Expected<platform::File> out = io.fs.create(longTarget, mode);
  for (int attempt = 1; !out; ++attempt) {
    if (attempt == kCreateAttempts) {
      return fail(
          Error::wrap(fmt::format("failed to create {} after {} attempts", target, kCreateAttempts), out.error()));
    }
    ULOG(logger, "  WARN: Failed to create {} (attempt {}/{}): {}, retrying in {}...", paths::base(target), attempt,
         kCreateAttempts, out.error().message(), goDuration(pause));
    io.clock.sleep(pause);
    pause = grownPause(pause);
    out = io.fs.create(longTarget, mode);
  }

  auto copied = platform::copyData(*in, *out);
  // The umask took bits away at the creation.
  Status kept = copied ? out->setPermissionBits(mode) : Status{};
  // Every file written here is one to keep (a backup's, an update's, a
  // restored one): its write-back is asked for while it is open, and the
  // caller's flushVolume makes it durable.
  Status flushed = copied && kept ? io.fs.flush(*out) : Status{};
  // Target before source; a failed close changes nothing that was copied.
  (void)out->close();
  (void)in->close();
  if (!copied) return fail(copied.error());
  if (!kept) return kept;
  return flushed;
}

}  // namespace updater
