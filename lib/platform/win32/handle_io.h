#pragma once

#include <windows.h>

#include <cstddef>

// Plain handle I/O shared by the console, the files and the crash handler.
namespace updater::platform::win32 {

// Writes all n bytes, continuing after short writes. False on failure, with
// the thread's last error telling why.
inline bool writeAll(HANDLE h, const char* s, std::size_t n) {
  while (n > 0) {
    DWORD written = 0;
    // At most 1 GiB a call: the count is a DWORD.
    const DWORD chunk = static_cast<DWORD>(n < (std::size_t{1} << 30) ? n : (std::size_t{1} << 30));
    if (!WriteFile(h, s, chunk, &written, nullptr)) return false;
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    s += written;
    n -= written;
  }
  return true;
}

// Reads and drops input up to and including the next line feed, or to the
// end of input or an error.
inline void skipLine(HANDLE h) {
  char c = 0;
  DWORD n = 0;
  while (ReadFile(h, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
  }
}

}  // namespace updater::platform::win32
