// A program that names winhttp.dll, crypt32.dll and bcrypt.dll in its import
// table, as Updater.exe once did: started beside planted DLLs of those names,
// it shows that the planted DLL test would catch such an import.
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
#include <winhttp.h>

int main() {
  // Taking the addresses keeps the imports; nothing is called.
  const void* volatile imported[] = {reinterpret_cast<const void*>(&WinHttpCheckPlatform),
                                     reinterpret_cast<const void*>(&CertCloseStore),
                                     reinterpret_cast<const void*>(&BCryptCloseAlgorithmProvider)};
  return imported[0] != nullptr && imported[1] != nullptr && imported[2] != nullptr ? 0 : 1;
}
