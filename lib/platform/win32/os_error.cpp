/*
 * Turns Windows error codes into the program's error kinds and into readable text. Both are
 * derived from the numeric code alone, so lastOsError only has to fetch the thread's last error
 * and pass it to osError. The text lookup is shared: systemErrorText uses it with the system's
 * table, and a module handle selects that module's table instead.
 */
#include "platform/os_error.h"

#include <windows.h>

#include "platform/win32/message_text.h"
#include "platform/win32/wide.h"

namespace updater::platform {

ErrorKind osErrorKind(std::int64_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return ErrorKind::AccessDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return ErrorKind::AlreadyExists;
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
      return ErrorKind::Timeout;
    default:
      return ErrorKind::Other;
  }
}

std::string win32::messageText(void* module, std::uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD source = module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  // No arguments are passed, so inserts such as %1 must stay in the text unexpanded. The call
  // allocates the buffer itself and stores its address through the cast pointer.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | source | FORMAT_MESSAGE_IGNORE_INSERTS, module, code,
                                 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    std::wstring_view w(buffer, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.remove_suffix(1);
    text = win32::narrow(w);
  }
  if (buffer != nullptr) LocalFree(buffer);
  return text;
}

std::string systemErrorText(std::int64_t code) {
  std::string text = win32::messageText(nullptr, static_cast<std::uint32_t>(code));
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Error lastOsError(std::string_view op, std::string_view path) {
  // Read before anything else can overwrite it.
  const DWORD code = GetLastError();
  return osError(op, path, code);
}

}  // namespace updater::platform
