/*
 * Turns a command's arguments into parsed flags or a finished exit code: nullopt lets the command
 * go on, 0 means help was printed, 2 a usage error. Help returns before the checks for surplus
 * arguments and required flags.
 */
#include "release/command_options.h"

#include <fmt/format.h>

#include "base/format.h"

namespace updater::release {

int usageError(CommandIo& io, std::string_view problem, std::string_view usage) {
  io.err(fmt::format("kaldo-release: {}\n{}", problem, usage));
  return 2;
}

int commandFailed(CommandIo& io, std::string_view message) {
  io.err(fmt::format("kaldo-release: {}\n", message));
  return 1;
}

std::optional<int> parseCommandOptions(FlagSet& flags, const std::vector<std::string>& args, std::string_view command,
                                       std::initializer_list<const char*> required, std::size_t positionals,
                                       std::string_view usage, CommandIo& io) {
  switch (flags.parse(args)) {
    case ParseOutcome::Help:
      io.out(usage);
      return 0;
    case ParseOutcome::Error: {
      // The flag set's line, without its own listing.
      const std::string& diagnostics = flags.diagnostics();
      // Without a newline, find gives npos and substr keeps the whole text.
      return usageError(io, std::string_view(diagnostics).substr(0, diagnostics.find('\n')), usage);
    }
    case ParseOutcome::Ok:
      break;
  }
  if (flags.remaining().size() > positionals) {
    // With `positionals` 1 and two arguments left, index 1 is the first one too many.
    return usageError(io, "unexpected argument " + goQuote(flags.remaining()[positionals]), usage);
  }
  // Gathers the unset flags so that one message names them all, as "--a, --b".
  std::string missing;
  for (const char* name : required) {
    if (!flags.isSet(name)) missing += fmt::format("{}--{}", missing.empty() ? "" : ", ", name);
  }
  if (!missing.empty()) return usageError(io, fmt::format("{} needs {}", command, missing), usage);
  return std::nullopt;
}

}  // namespace updater::release
