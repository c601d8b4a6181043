#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"

namespace updater::testing {

// A logger that keeps the messages, for tests that check lines exactly.
class RecordingLogger : public Logger {
 public:
  void log(std::string_view, int, std::string_view message) override { messages.emplace_back(message); }
  std::vector<std::string> messages;
};

}  // namespace updater::testing
