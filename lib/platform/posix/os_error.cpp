/*
 * Turns errno values into the updater's error kinds and message text; a code that the switch does
 * not list, such as EIO, becomes Other.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace updater::platform {

ErrorKind osErrorKind(std::int64_t code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::AccessDenied;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case ETIMEDOUT:
      return ErrorKind::Timeout;
    default:
      return ErrorKind::Other;
  }
}

std::string systemErrorText(std::int64_t code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
  return text;
}

// Reads errno at this point, so call it straight after the failed call, before any cleanup that
// may overwrite it.
Error lastOsError(std::string_view op, std::string_view path) { return osError(op, path, errno); }

}  // namespace updater::platform
