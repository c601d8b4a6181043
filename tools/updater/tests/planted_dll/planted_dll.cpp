// A DLL as another program could plant it beside the updater under the name
// of a system DLL: whatever process loads it, it leaves an empty file
// "<its own path>.loaded" beside itself, and exports nothing.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[2048];
  const DWORD n = GetModuleFileNameW(self, path, 2048 - 8);
  if (n == 0 || n >= 2048 - 8) return TRUE;
  lstrcatW(path, L".loaded");
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return TRUE;
}
