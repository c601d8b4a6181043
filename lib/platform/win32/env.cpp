/*
 * Reads and sets environment variables and finds the temporary folder, converting between the
 * program's UTF-8 and the system's UTF-16. Both reading functions retry with a larger buffer until
 * the value fits, because another thread may change the environment between two calls.
 */
#include "platform/env.h"

#include <windows.h>

#include "platform/os_error.h"
#include "platform/win32/wide.h"

namespace updater::platform {

Expected<std::string> tempDir() {
  // Asked for its size first: a TMP longer than MAX_PATH is a valid folder.
  std::wstring dir;
  for (DWORD size = GetTempPathW(0, nullptr);;) {
    if (size == 0) return fail(Error::wrap("no temporary folder", lastOsError("GetTempPath")));
    dir.assign(size, L'\0');
    // With a buffer that is too small the result counts the terminating null, otherwise it does
    // not. For "C:\Temp\" the first call asks for 9 units and this one returns 8, so `n < size`
    // means the text fitted.
    const DWORD n = GetTempPathW(size, dir.data());
    if (n < size) {  // TMP may have grown in between; 0 is a failure, caught above
      dir.resize(n);
      if (n == 0) return fail(Error::wrap("no temporary folder", lastOsError("GetTempPath")));
      break;
    }
    size = n;
  }
  return checkTempDir(win32::narrow(dir));
}

std::string publicDir() { return "C:\\Users\\Public"; }

std::optional<std::string> getEnv(std::string_view name) {
  const std::wstring wname = win32::wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // A variable that is set but empty also returns 0, and a leftover ERROR_ENVVAR_NOT_FOUND from
    // an earlier call would make it look unset.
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
    // A value of 300 units returns 301 here, its null included; the next round then returns 300,
    // which is less than the buffer's size.
    value.resize(n);
  }
}

// Unset and empty look the same to the caller; getEnv tells them apart.
std::string getEnvOrEmpty(std::string_view name) { return getEnv(name).value_or(""); }

void setEnv(std::string_view name, std::string_view value) {
  SetEnvironmentVariableW(win32::wide(name).c_str(), win32::wide(value).c_str());
}

}  // namespace updater::platform
