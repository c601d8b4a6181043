#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/backup_location.h"
#include "platform/clock.h"
#include "run/run_context.h"

// Pieces that the apply and restore sequences share.
namespace updater {

// How long the updater waits for the application to exit, and the pause
// after it has, so that the system lets go of its files.
inline constexpr std::chrono::seconds kWaitTimeout{120};
inline constexpr std::chrono::seconds kDrainPause{2};
inline constexpr std::chrono::seconds kTerminateDrain{3};
inline constexpr std::string_view kAppImageName = "KALDO.exe";

// The single-instance lock, held to the end of the run: "Acquiring updater
// mutex...", the fatal line when another updater has it, and the release
// registered for the crash report. `release()` gives it back.
class HeldLock {
 public:
  explicit HeldLock(RunContext& run);
  void release() { release_(); }

 private:
  std::function<void()> release_;
  std::optional<ScopedCleanup> cleanup_;
};

// A new private staging directory in the temporary folder ("kaldo_update_"
// and a random number), registered for removal by the crash report until the run
// removes it itself at its normal end.
class StagingDirectory {
 public:
  StagingDirectory(std::string path, CleanupRegistry& cleanups);
  static Expected<std::unique_ptr<StagingDirectory>> create(const std::string& tempDir, CleanupRegistry& cleanups);
  const std::string& path() const { return path_; }
  // Removes it with everything in it; a failure is ignored.
  void remove();

 private:
  std::string path_;
  ScopedCleanup cleanup_;
};

// The folder that `path` (as typed, cleaned) names, resolved through links
// and junctions: the run works on that folder, so that a link to it is
// taken for what it is. A line in the log says where a link led; a folder
// that cannot be resolved is a fatal stop. `what` starts the log line
// ("Install directory").
ResolvedFolder resolveFolderOrStop(RunContext& run, const std::string& path, std::string_view what);

// Gives back what every normal end gives back after the lock: the main log
// and the early log.
void closeLogs(RunContext& run);

}  // namespace updater
