/*
 * Holds two checks for an update: one proves that the install directory can be written to, the
 * other that the staged release files are present and large enough. Both return at the first
 * failure. preflightInstall touches the disk, creating the directory when missing and briefly
 * placing a probe file in it, while validateExtractedFiles only reads file information.
 */
#include "engine/checks.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "base/paths.h"
#include "platform/long_path.h"

namespace updater {
namespace {

constexpr std::string_view kProbeName = ".update_probe";
constexpr double kBytesPerMB = 1048576.0;

Status writeProbe(const std::string& path, const EngineIo& io) {
  auto file = io.fs.create(path, 0644);
  if (!file) return fail(file.error());
  if (auto written = file->write("ok"); !written) return written;
  // The result of close() is part of the test, since some file systems report a failed write only
  // then.
  return file->close();
}

}  // namespace

Status preflightInstall(const std::string& installDirectory, Logger& logger, const EngineIo& io) {
  ULOG(logger, "Preflight: Creating install directory if needed...");
  if (auto made = io.fs.createDirectories(longPath(installDirectory), 0755); !made) return made;

  const std::string probe = longPath(paths::join({installDirectory, kProbeName}));
  ULOG(logger, "Preflight: Testing write permissions with probe file...");
  if (auto written = writeProbe(probe, io); !written) {
    return fail(Error::wrap("install directory not writable", written.error()));
  }

  ULOG(logger, "Preflight: Removing probe file...");
  return io.fs.remove(probe);
}

Status validateExtractedFiles(const std::string& stagingDirectory, Logger& logger, const EngineIo& io) {
  for (const ReleaseFile& expected : kReleaseFiles) {
    // Only the top level counts: the release must mirror the install
    // directory, where both files stand at the top.
    auto info = io.fs.stat(paths::join({stagingDirectory, expected.name}));
    if (!info) {
      // Only absence can be tolerated; another stat error fails even for an optional file, because
      // it does not show that the file is missing.
      if (!errorIs(info.error(), ErrorKind::NotFound)) {
        return fail(Error::wrap(fmt::format("cannot stat {}", expected.name), info.error()));
      }
      if (expected.required) {
        return fail(
            fmt::format("critical file missing in update package: {} \u2014 refusing partial apply", expected.name));
      }
      ULOG(logger, "  WARN: optional file missing: {} (will not be updated)", expected.name);
      continue;
    }
    const double sizeMB = static_cast<double>(info->size) / kBytesPerMB;
    // Compared in bytes, as the megabytes in the messages are rounded: 1048575 bytes fall short of
    // a minimum of 1048576, though both print as 1.00 MB. An optional file that is present must
    // meet its minimum too.
    if (info->size < expected.minimumBytes) {
      return fail(fmt::format(
          "{} is suspiciously small ({:.2f} MB < {:.2f} MB minimum). This likely indicates a broken/incomplete "
          "build. Refusing to replace working application with a broken binary",
          expected.name, sizeMB, static_cast<double>(expected.minimumBytes) / kBytesPerMB));
    }
    ULOG(logger, "  {}: {:.2f} MB (OK)", expected.name, sizeMB);
  }
  return {};
}

}  // namespace updater
