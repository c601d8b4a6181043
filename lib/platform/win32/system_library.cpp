/*
 * Loads a DLL from System32 alone and looks up procedures in it by name; a null result from either
 * call becomes an error that names what was asked for.
 */
#include "platform/win32/system_library.h"

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/win32/wide.h"

namespace updater::platform::win32 {

Expected<SystemLibrary> SystemLibrary::load(const char* name) {
  HMODULE module = LoadLibraryExW(wide(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return fail(lastOsError("load", name));
  // The name is kept for find's error text.
  return SystemLibrary(module, name);
}

Expected<FARPROC> SystemLibrary::find(const char* name) const {
  FARPROC address = GetProcAddress(module_, name);
  if (address == nullptr) return fail(lastOsError(fmt::format("{}: procedure", name_), name));
  return address;
}

}  // namespace updater::platform::win32
