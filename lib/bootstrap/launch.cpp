/*
 * Starts the application through startApplication and logs its process id only once the start has
 * succeeded.
 */
#include "bootstrap/launch.h"

#include "process/start_app.h"

namespace updater {

Status launchExe(const std::string& path, const std::string& workDir, Logger& logger) {
  auto pid = startApplication(path, workDir);
  if (!pid) return fail(pid.error());
  ULOG(logger, "Started {} (PID: {})", path, *pid);
  return {};
}

}  // namespace updater
