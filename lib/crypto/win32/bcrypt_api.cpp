/*
 * Resolves the BCrypt procedures out of bcrypt.dll into one table that the whole process shares,
 * and turns a failed NTSTATUS into an Error.
 */
#include "crypto/win32/bcrypt_api.h"

#include <cstdint>

#include <fmt/format.h>

#include "platform/win32/system_library.h"

namespace updater::crypto::win32 {

const Expected<BCryptApi>& loadBCrypt() {
  // C++ runs the initializer of a local static once even when threads race to get here, so no lock
  // is needed.
  static const Expected<BCryptApi> loaded = []() -> Expected<BCryptApi> {
    auto dll = platform::win32::SystemLibrary::load("bcrypt.dll");
    if (!dll) return fail(dll.error());
    BCryptApi p{};
// #name makes the member's name the exported name as well, so a member must be spelled as the DLL
// spells its procedure.
#define UPDATER_RESOLVE(name) \
  if (auto resolved = dll->resolve(p.name, #name); !resolved) return fail(resolved.error())
    UPDATER_RESOLVE(BCryptOpenAlgorithmProvider);
    UPDATER_RESOLVE(BCryptCloseAlgorithmProvider);
    UPDATER_RESOLVE(BCryptCreateHash);
    UPDATER_RESOLVE(BCryptDestroyHash);
    UPDATER_RESOLVE(BCryptHashData);
    UPDATER_RESOLVE(BCryptFinishHash);
    UPDATER_RESOLVE(BCryptGenerateKeyPair);
    UPDATER_RESOLVE(BCryptFinalizeKeyPair);
    UPDATER_RESOLVE(BCryptExportKey);
    UPDATER_RESOLVE(BCryptImportKeyPair);
    UPDATER_RESOLVE(BCryptDestroyKey);
    UPDATER_RESOLVE(BCryptSignHash);
    UPDATER_RESOLVE(BCryptVerifySignature);
#undef UPDATER_RESOLVE
    return p;
  }();
  return loaded;
}

const BCryptApi& bcrypt() { return loadBCrypt().value(); }

Error bcryptError(std::string_view op, NTSTATUS status) {
  // NTSTATUS is signed and failures are negative; the cast prints the bits themselves, as in
  // 0xc000a000.
  return Error(fmt::format("{}: NTSTATUS 0x{:08x}", op, static_cast<std::uint32_t>(status)));
}

}  // namespace updater::crypto::win32
