#include "platform/os_error.h"

#include <mutex>
#include <unordered_map>

namespace updater::platform {

Error osError(std::string_view op, std::string_view path, std::int64_t code) {
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += osErrorText(code);
  return Error::os(std::move(message), code, osErrorKind(code));
}

Error osError(std::string_view op, std::string_view from, std::string_view to, std::int64_t code) {
  return osError(op, std::string(from) + " " + std::string(to), code);
}

std::string osErrorText(std::int64_t code) {
  // The system's lookup (a message catalogue, FormatMessageW) costs more than
  // the failed call it describes, and failures such as "not found" are
  // routine for the install engine.
  static std::mutex mutex;
  static std::unordered_map<std::int64_t, std::string> texts;
  const std::lock_guard lock(mutex);
  auto [it, added] = texts.try_emplace(code);
  if (added) it->second = systemErrorText(code);
  return it->second;
}

}  // namespace updater::platform
