#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "engine/io.h"

namespace updater {

// Frees `target` for a new file: moves an existing file aside to
// `target` + ".old" (replacing an earlier one), retrying against short-lived
// locks, and deletes it when it cannot be moved. Success when nothing is
// there. On failure the target is still in place.
Status swapOutExisting(const std::string& target, Logger& logger, const EngineIo& io = {});

// Deletes every file below `directory` (at any depth) whose extension is
// ".old" in any letter case: the aside files of earlier runs. Service
// directories below it (copy_tree.h) are left alone, as the backup and the
// rollback leave them. Directories stay whatever their name; files that
// resist are skipped in silence. Returns the number of files removed.
int cleanupOldFiles(const std::string& directory, Logger& logger, const EngineIo& io = {});

// The next pause of the growing retries (the swap-out's renames, copyFile's
// creation): 1.5 times the last one, cut to whole nanoseconds.
std::chrono::nanoseconds grownPause(std::chrono::nanoseconds pause);

}  // namespace updater
