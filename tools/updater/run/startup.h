#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "run/options.h"

namespace updater {

// What the program was given when it was built, beyond the libraries' own
// build settings.
struct ProgramSettings {
  // The vendor's public key (platform/signature.h) that every manifest must
  // be signed with; empty: manifests are not signed. Neither the command
  // line nor updater.json reaches it.
  std::string_view releaseKey;
};

// The whole run: logs, crash report, command line, mode dispatch. `args`
// holds the program path first. Returns the process exit status where the
// run does not end the process itself.
int runUpdater(const std::vector<std::string>& args, const ProgramSettings& program = {});

// The effective mode: --mode trimmed and lower-cased; when that is empty,
// "apply" with a --package that is not blank, else "bootstrap".
std::string effectiveMode(const Options& options);

}  // namespace updater
