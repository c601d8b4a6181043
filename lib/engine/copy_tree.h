#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "engine/io.h"

namespace updater {

// Directories that belong to the machine or the developer, not to a
// release: .git, node_modules, the application's _app_data and auth, ...
// `name` is a last path element; letter case does not matter.
bool isServiceDirectoryName(std::string_view name);
// Logs and compiled Python files (.log, .pyc, .pyo in any letter case).
bool isServiceFileName(std::string_view name);

// Copies the tree at `source` into `destination` file by file through
// copyFile, leaving out service directories (the start directory included)
// and service files at every depth. Directories get the source directory's
// permission. Stops at the first failing entry and returns its error
// unchanged; what was copied so far stays. Success comes only once the
// copied files are on the disk (flushVolume).
Status copyTree(const std::string& source, const std::string& destination, Logger& logger, const EngineIo& io = {});

// How many files copyTree would copy from `source`: every entry but the
// directories and what the skip rules leave out. Fails, as the copy would,
// on the first entry that cannot be examined or directory that cannot be
// read.
Expected<std::uint64_t> countCopiedFiles(const std::string& source, const EngineIo& io = {});

}  // namespace updater
