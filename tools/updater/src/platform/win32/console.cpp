#include "platform/console.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace updater::platform {
namespace {

bool writeTo(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 correctly whatever its code page.
    const std::wstring w = win32::wide(text);
    DWORD written = 0;
    return WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr) != 0;
  }
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) return false;
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool writeStdout(std::string_view text) { return writeTo(STD_OUTPUT_HANDLE, text); }
bool writeStderr(std::string_view text) { return writeTo(STD_ERROR_HANDLE, text); }

void prepareStandardStreams() {}

bool stdoutAvailable() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

std::string readStdinLine() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  std::string line;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return line;
  char c = 0;
  DWORD n = 0;
  while (ReadFile(h, &c, 1, &n, nullptr) && n == 1 && c != '\n') line.push_back(c);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace updater::platform
