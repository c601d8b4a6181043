#pragma once

#include <string>

#include "run/cleanup.h"
#include "run/logging.h"
#include "run/options.h"

namespace updater {

// What every mode receives from the start-up.
struct RunContext {
  const std::vector<std::string>& args;  // the program path first, as received
  const Options& options;
  std::string mode;  // the effective mode
  Logger& logger;
  EarlyLog& early;
  RunLogs& logs;
  CleanupRegistry& cleanups;
  std::string_view releaseKey;  // empty: manifests are not signed
};

}  // namespace updater
