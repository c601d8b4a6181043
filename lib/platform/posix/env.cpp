/*
 * Reads and sets environment variables and chooses the temporary folder from them, with a fixed
 * fallback.
 */
#include "platform/env.h"

#include <cstdlib>

namespace updater::platform {

Expected<std::string> tempDir() {
  std::string dir = getEnvOrEmpty("TMPDIR");
  // An unset and an empty TMPDIR look alike here, so both lead to /tmp.
  if (dir.empty()) dir = "/tmp";
  return checkTempDir(std::move(dir));
}

std::string publicDir() { return "/var/tmp"; }

std::optional<std::string> getEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string getEnvOrEmpty(std::string_view name) { return getEnv(name).value_or(""); }

void setEnv(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

}  // namespace updater::platform
