/*
 * Reads and sets environment variables and finds the temporary directory, converting between UTF-8
 * and UTF-16.
 */
#include "platform/env.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace updater::platform {

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  // A result above MAX_PATH + 1 is the size needed, not a length. That and 0 for failure both give
  // an empty string.
  std::wstring dir(buf, n <= MAX_PATH + 1 ? n : 0);
  // "C:\Temp\" -> "C:\Temp"; a root such as "C:\" keeps its separator.
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return win32::narrow(dir);
}

std::string publicDir() { return "C:\\Users\\Public"; }

std::optional<std::string> getEnv(std::string_view name) {
  const std::wstring wname = win32::wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // An empty variable also returns 0, so the error code must start out clean to tell it from an
    // unset one.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win32::narrow(value);
    }
    // Here n is the size needed, terminator included. The loop asks again because the value may
    // have grown meanwhile.
    value.resize(n);
  }
}

std::string getEnvOrEmpty(std::string_view name) { return getEnv(name).value_or(""); }

void setEnv(std::string_view name, std::string_view value) {
  SetEnvironmentVariableW(win32::wide(name).c_str(), win32::wide(value).c_str());
}

}  // namespace updater::platform
