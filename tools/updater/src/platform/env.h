#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace updater::platform {

// The user's temporary folder as the system reports it, without a trailing
// separator (GetTempPathW; $TMPDIR or /tmp on Linux).
std::string tempDir();

// The machine-wide public folder that takes the early log when the
// temporary folder cannot (C:\Users\Public; /var/tmp on Linux).
std::string publicDir();

std::optional<std::string> getEnv(std::string_view name);
// The variable's value, empty when it is unset.
std::string getEnvOrEmpty(std::string_view name);
// Sets a variable of this process (inherited by processes it starts).
void setEnv(std::string_view name, std::string_view value);

}  // namespace updater::platform
