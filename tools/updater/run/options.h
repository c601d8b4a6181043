#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag_set.h"

// The updater's command line. Its syntax, messages and help listing are
// those of Go's flag package (ExitOnError), on which the callers of
// Updater.exe rely.
namespace updater {

// What the updater accepts on its command line.
struct Options {
  std::string installDir;
  std::string package;
  std::int64_t waitPid = 0;
  bool restart = true;
  std::string log;
  bool relocated = false;
  std::string mode;
  std::string backupDir;
  std::string manifestUrl;
  std::string channel = "stable";
  std::string platform = "win64";
  bool noLaunch = false;
  bool allowDowngrade = false;

  bool operator==(const Options&) const = default;
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;
  Options options;          // the values parsed up to the end or the first problem
  std::string diagnostics;  // for standard error; empty when Ok
  // 0 for Help (and Ok), 2 for Error.
  int exitStatus() const { return outcome == ParseOutcome::Error ? 2 : 0; }
};

// FlagSet::replaceValues with the updater's options.
std::vector<std::string> replaceOptionValues(const std::vector<std::string>& args,
                                             const std::set<std::string, std::less<>>& names,
                                             const std::function<std::string(const std::string&)>& replace);

// Parses the arguments after the program path. serverRoot is the example
// server named in the help of --manifest-url.
ParseResult parseOptions(std::string_view programPath, const std::vector<std::string>& args,
                         std::string_view serverRoot);

}  // namespace updater
