#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <string_view>

#include "base/error.h"

// The BCrypt procedures that the digest and the release signatures use,
// loaded from System32 at their first use (system_library.h): bcrypt.dll is
// not a KnownDLL, so it is never in the import table.
namespace updater::crypto::win32 {

struct BCryptApi {
  decltype(&::BCryptOpenAlgorithmProvider) BCryptOpenAlgorithmProvider;
  decltype(&::BCryptCloseAlgorithmProvider) BCryptCloseAlgorithmProvider;
  decltype(&::BCryptCreateHash) BCryptCreateHash;
  decltype(&::BCryptDestroyHash) BCryptDestroyHash;
  decltype(&::BCryptHashData) BCryptHashData;
  decltype(&::BCryptFinishHash) BCryptFinishHash;
  decltype(&::BCryptGenerateKeyPair) BCryptGenerateKeyPair;
  decltype(&::BCryptFinalizeKeyPair) BCryptFinalizeKeyPair;
  decltype(&::BCryptExportKey) BCryptExportKey;
  decltype(&::BCryptImportKeyPair) BCryptImportKeyPair;
  decltype(&::BCryptDestroyKey) BCryptDestroyKey;
  decltype(&::BCryptSignHash) BCryptSignHash;
  decltype(&::BCryptVerifySignature) BCryptVerifySignature;
};

// Loads them once; the error of a missing DLL or procedure every time after.
const Expected<BCryptApi>& loadBCrypt();
// The procedures; only once loadBCrypt has succeeded (every handle that
// calls them was made after it did).
const BCryptApi& bcrypt();

// "<op>: NTSTATUS 0x<status>"
Error bcryptError(std::string_view op, NTSTATUS status);

}  // namespace updater::crypto::win32
