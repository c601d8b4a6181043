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
#include "process/kernel.h"
#include "run/logging.h"
#include "run/options.h"

namespace updater {

// True when the executable lies below the install directory, judged the way
// the updater always has: both cleaned texts lower-cased, one separator
// appended to the directory, then a plain prefix test. Nothing is resolved,
// so a relative directory or a drive root never matches.
bool isInsideInstallDir(std::string_view cleanExePath, std::string_view cleanInstallDir, char separator);

// Copies the running executable to `destination` for the relocated run, in
// a folder that other programs can write to: whatever is at `destination`
// (a stale copy, a planted file or link) is removed first, the copy is
// created new and private (only its owner may use it; on Linux runnable by
// the owner alone), and it is handed back held open by a handle that lets
// nobody write, rename or delete it (Windows), after a check through that
// handle that it holds the source's bytes. The caller keeps the handle
// until the copy has been started.
Expected<platform::File> copySelfToTemp(const std::string& source, const std::string& destination, Logger& logger,
                                        platform::FileSystem& fs = platform::systemFileSystem());

// Removes the relocated copies of earlier runs from the temporary folder:
// files named as relocationTarget names them whose original process has
// ended. Windows refuses to remove a copy that still runs, and another
// user's copy is left to its owner. Returns how many went.
int removeStaleRelocatedCopies(const std::string& tempDir, Logger& logger,
                               platform::FileSystem& fs = platform::systemFileSystem(),
                               const ProcessIo& processes = {});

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
// copy or start failure, or no temporary folder, is a fatal stop. A run
// that is not itself a relocated copy first removes the stale copies of
// earlier runs.
std::optional<int> relocateIfInstalled(const std::vector<std::string>& args, const Options& options,
                                       Logger& logger, EarlyLog& early, const RelocationIo& io = {});

}  // namespace updater
