#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "engine/io.h"

namespace updater {

// Makes sure the install directory exists (with its parents) and that a
// file can be created and deleted in it, with a probe file ".update_probe"
// that is removed again. Runs before anything touches the install directory.
Status preflightInstall(const std::string& installDirectory, Logger& logger, const EngineIo& io = {});

// The smallest KALDO.exe and Updater.exe a release may hold: anything
// smaller is taken for a broken build.
inline constexpr std::uint64_t kMinimumAppBytes = 1024 * 1024;
inline constexpr std::uint64_t kMinimumUpdaterBytes = 512 * 1024;

// The files at the top of a release that validateExtractedFiles checks, in
// its order, so that a release with both wrong always reports the same one;
// the publishing tool refuses the same releases by the same table.
struct ReleaseFile {
  std::string_view name;
  bool required;  // a release without it is refused; else it is only not updated
  std::uint64_t minimumBytes;
};
inline constexpr std::array<ReleaseFile, 2> kReleaseFiles = {{
    {"KALDO.exe", true, kMinimumAppBytes},
    {"Updater.exe", false, kMinimumUpdaterBytes},
}};

// Refuses a staged release whose KALDO.exe is missing or below
// kMinimumAppBytes, or whose Updater.exe, when present, is below
// kMinimumUpdaterBytes. Only the top level of the staging directory is
// looked at; nothing is changed.
Status validateExtractedFiles(const std::string& stagingDirectory, Logger& logger, const EngineIo& io = {});

}  // namespace updater
