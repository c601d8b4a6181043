#include "run/modes.h"

// Entries of the modes whose sequences this build does not have yet. They
// stop with status 1 so that no caller mistakes them for a done update.
namespace updater {

int runBootstrapMode(RunContext& run) { UFATAL(run.logger, "FATAL: bootstrap mode is not available in this build"); }

int runRestoreMode(RunContext& run) { UFATAL(run.logger, "FATAL: restore mode is not available in this build"); }

int runApplyMode(RunContext& run) { UFATAL(run.logger, "FATAL: apply mode is not available in this build"); }

}  // namespace updater
