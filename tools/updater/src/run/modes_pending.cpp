#include "run/modes.h"

// The entry of the mode whose sequence this build does not have yet. It
// stops with status 1 so that no caller mistakes it for a done update.
namespace updater {

int runBootstrapMode(RunContext& run) { UFATAL(run.logger, "FATAL: bootstrap mode is not available in this build"); }

}  // namespace updater
