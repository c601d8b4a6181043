#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag_set.h"
#include "release/command_io.h"

namespace updater::release {

// Parses the options of `command` ("pack"; `args` is what follows its name) by the rules
// of every kaldo-release command. Returns the exit status to end with when
// the command should not go on: 0 after -h (the usage shown), 2 after a
// usage error (the line and the usage on standard error): an unknown
// option, a missing one of `required` ("from" for --from), or more
// positional arguments than `positionals` allows.
std::optional<int> parseCommandOptions(FlagSet& flags, const std::vector<std::string>& args, std::string_view command,
                                       std::initializer_list<const char*> required, std::size_t positionals,
                                       std::string_view usage, CommandIo& io);

// The usage error: "kaldo-release: <problem>", then the usage; status 2.
int usageError(CommandIo& io, std::string_view problem, std::string_view usage);

// A refusal or failure of the command: "kaldo-release: <message>"; status 1.
int commandFailed(CommandIo& io, std::string_view message);

}  // namespace updater::release
