/*
 * Writes UTF-8 text to the standard handles, as UTF-16 to a console and as unchanged bytes to a
 * file or pipe.
 */
#include "platform/console.h"

#include <windows.h>

#include "platform/win32/handle_io.h"
#include "platform/win32/wide.h"

namespace updater::platform {
namespace {

bool writeTo(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  // A process without a console can have no standard handles.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  // GetConsoleMode succeeds only for a console, which tells it from a redirected handle.
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 correctly whatever its code page.
    const std::wstring w = win32::wide(text);
    DWORD written = 0;
    return WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr) != 0;
  }
  return win32::writeAll(h, text.data(), text.size());
}

}  // namespace

bool writeStdout(std::string_view text) { return writeTo(STD_OUTPUT_HANDLE, text); }
bool writeStderr(std::string_view text) { return writeTo(STD_ERROR_HANDLE, text); }

// Windows does not reuse stream numbers for newly opened files, so there are no gaps to fill.
void prepareStandardStreams() {}

bool stdoutAvailable() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

void skipStdinLine() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) win32::skipLine(h);
}

}  // namespace updater::platform
