#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace updater::platform {

// The user's temporary folder as the system reports it, without a trailing
// separator (GetTempPathW; $TMPDIR or /tmp on Linux). Fails when the system
// gives none, an empty path or a relative one: a relative folder would put
// the relocated copy, the staging directory and downloads in whatever the
// working directory happens to be.
Expected<std::string> tempDir();
// The part of tempDir that judges the system's answer: trailing separators
// go (a root keeps its own), an empty or relative path is an error.
Expected<std::string> checkTempDir(std::string reported);

// The machine-wide public folder that takes the early log when the
// temporary folder cannot (C:\Users\Public; /var/tmp on Linux).
std::string publicDir();

std::optional<std::string> getEnv(std::string_view name);
// The variable's value, empty when it is unset.
std::string getEnvOrEmpty(std::string_view name);
// Sets a variable of this process (inherited by processes it starts).
void setEnv(std::string_view name, std::string_view value);

}  // namespace updater::platform
