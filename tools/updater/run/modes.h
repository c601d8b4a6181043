#pragma once

#include "run/run_context.h"

namespace updater {

// The mode sequences. Each ends the run: it returns the exit status of a
// normal end or ends the process itself.
int runBootstrapMode(RunContext& run);
int runRestoreMode(RunContext& run);
int runApplyMode(RunContext& run);

}  // namespace updater
