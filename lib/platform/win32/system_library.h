#pragma once

#include <windows.h>

#include <string>
#include <utility>

#include "base/error.h"

// System DLLs that are not KnownDLLs (winhttp.dll, crypt32.dll, bcrypt.dll).
// Windows looks for such a DLL in the program's own folder first, and the
// relocated updater runs from the temporary folder, where every program of
// the user may place a file of that name. So none of them is named in the
// import table: each is loaded at its first use from System32 alone.
namespace updater::platform::win32 {

class SystemLibrary {
 public:
  // The DLL `name` ("winhttp.dll") from System32; "load winhttp.dll: <the
  // system's text>" when it is not there.
  static Expected<SystemLibrary> load(const char* name);

  // Sets `procedure` (a pointer of the declared function's type) to the
  // DLL's procedure `name`; "winhttp.dll: procedure WinHttpOpen: <the
  // system's text>" when the DLL has none of that name.
  template <typename Fn>
  Status resolve(Fn& procedure, const char* name) const {
    auto address = find(name);
    if (!address) return fail(address.error());
    // Through void (*)(), which converts to any function type without a
    // function-type cast warning.
    procedure = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(*address));
    return {};
  }

  HMODULE module() const { return module_; }

 private:
  SystemLibrary(HMODULE module, std::string name) : module_(module), name_(std::move(name)) {}
  Expected<FARPROC> find(const char* name) const;

  // Never freed: the procedures are kept for the life of the process.
  HMODULE module_;
  std::string name_;
};

}  // namespace updater::platform::win32
