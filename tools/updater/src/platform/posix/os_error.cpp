/*
 * Turns errno values into errors with the system's text and a portable kind.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace updater::platform {
namespace {

ErrorKind kindOf(std::int64_t code) {
  switch (code) {
    case ENOENT:
    // A path that runs through a plain file cannot exist either, so it counts as not found.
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

}  // namespace

std::string osErrorText(std::int64_t code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
  return text;
}

// On glibc, "open", "/a" and ENOENT give "open /a: No such file or directory".
Error osError(std::string_view op, std::string_view path, std::int64_t code) {
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += osErrorText(code);
  return Error::os(std::move(message), code, kindOf(code));
}

// Call it right after the failed call, since later library calls may change errno.
Error lastOsError(std::string_view op, std::string_view path) { return osError(op, path, errno); }

}  // namespace updater::platform
