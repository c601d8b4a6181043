// System DLLs loaded from System32 at first use (Windows only).
#ifdef _WIN32
#include "platform/win32/system_library.h"

#include <gtest/gtest.h>
#include <winhttp.h>

#include <string>

namespace updater::platform::win32 {
namespace {

TEST(SystemLibrary, ProceduresOfASystemDllAreFound) {
  auto winhttp = SystemLibrary::load("winhttp.dll");
  ASSERT_TRUE(winhttp) << winhttp.error().message();
  decltype(&::WinHttpCheckPlatform) check = nullptr;
  ASSERT_TRUE(winhttp->resolve(check, "WinHttpCheckPlatform"));
  ASSERT_NE(check, nullptr);
  // The module the procedure lives in is the one loaded.
  HMODULE owner = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(check)), &owner));
  EXPECT_EQ(owner, winhttp->module());
}

// A DLL or a procedure that is not there is an ordinary error with the
// system's words, never a crash at the call.
TEST(SystemLibrary, MissingDllsAndProceduresAreErrors) {
  auto missing = SystemLibrary::load("kaldo_no_such_library.dll");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("load kaldo_no_such_library.dll: ", 0), 0u) << missing.error().message();
  EXPECT_GT(missing.error().message().size(), std::string("load kaldo_no_such_library.dll: ").size());

  auto bcrypt = SystemLibrary::load("bcrypt.dll");
  ASSERT_TRUE(bcrypt) << bcrypt.error().message();
  void (*procedure)() = nullptr;
  const Status resolved = bcrypt->resolve(procedure, "KaldoNoSuchProcedure");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message().rfind("bcrypt.dll: procedure KaldoNoSuchProcedure: ", 0), 0u)
      << resolved.error().message();
  EXPECT_EQ(procedure, nullptr);
}

}  // namespace
}  // namespace updater::platform::win32
#endif
