#include "support/scoped_env.h"

#include "platform/env.h"

namespace updater::testing {

ScopedEnv::ScopedEnv(const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    saved_.emplace_back(name, platform::getEnvOrEmpty(name));
    platform::setEnv(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so that a variable named twice ends as it began.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) platform::setEnv(it->first, it->second);
}

}  // namespace updater::testing
