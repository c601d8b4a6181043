#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "platform/file_system.h"
#include "run/logging.h"
#include "run/options.h"

namespace updater {

// True when the executable lies below the install directory, judged the way
// the updater always has: both cleaned texts lower-cased, one separator
// appended to the directory, then a plain prefix test. Nothing is resolved,
// so a relative directory or a drive root never matches.
bool isInsideInstallDir(std::string_view cleanExePath, std::string_view cleanInstallDir, char separator);

// Copies the running executable to `destination` for the relocated run. On
// Linux the copy is executable, and a symbolic link at `destination` is
// refused rather than followed (the temporary folder is shared there).
Status copySelfToTemp(const std::string& source, const std::string& destination, Logger& logger,
                      platform::FileSystem& fs = platform::systemFileSystem());

// The name of the relocated copy in the temporary folder.
std::string relocationTarget(const std::string& tempDir, std::int64_t pid);

struct RelocationIo {
  std::function<Expected<std::string>()> ownExecutablePath;  // empty: the system's answer
  std::string tempDir;                                       // empty: the user's temporary folder
  std::int64_t pid = 0;                                      // 0: this process's id
};

// An updater inside the install directory would keep its own file in use
// for the whole update. When it lies there, it copies itself to the
// temporary folder, runs the copy with the same arguments plus
// "--relocated", waits for it and returns the copy's exit status, which the
// process must end with. Returns nothing when the run continues here. A
// copy or start failure is a fatal stop.
std::optional<int> relocateIfInstalled(const std::vector<std::string>& args, const Options& options,
                                       Logger& logger, EarlyLog& early, const RelocationIo& io = {});

}  // namespace updater
