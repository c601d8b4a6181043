#include "process/start_app.h"

#include "platform/process.h"

namespace updater {

Expected<std::int64_t> startApplication(const std::string& program, const std::string& workDir) {
  platform::SpawnOptions spawn;
  spawn.program = program;
  spawn.workDir = workDir;
  spawn.stdinPath = platform::kNullDevice;
  spawn.stdoutPath = platform::kNullDevice;
  spawn.stderrPath = platform::kNullDevice;
  spawn.ownSession = true;
  auto started = platform::spawnProcess(spawn);
  if (!started) return fail(started.error());
  // Nothing of the process is kept but its id: it is not waited for.
  return started->pid();
}

}  // namespace updater
