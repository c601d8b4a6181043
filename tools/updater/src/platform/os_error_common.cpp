/*
 * Joins operation, path and system text into one message and hands code and kind to the Error
 * beside it.
 */
#include "platform/os_error.h"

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

}  // namespace updater::platform
