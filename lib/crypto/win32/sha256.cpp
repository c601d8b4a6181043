/*
 * Hashes bytes with SHA-256 through the BCrypt table. create opens an algorithm provider and a
 * hash object into State, update feeds the data in as many pieces as the caller likes, and finish
 * reads the digest out. State owns both handles, so a create that fails midway also releases what
 * it had opened.
 */
#include "crypto/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "crypto/win32/bcrypt_api.h"

namespace updater::crypto {

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The hash object goes before the provider it was created from; a handle still null was not
  // opened.
  ~State() {
    if (hash != nullptr) win32::bcrypt().BCryptDestroyHash(hash);
    if (algorithm != nullptr) win32::bcrypt().BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
// Defaulted here, where State is complete: its unique_ptr cannot delete an incomplete type.
Sha256::~Sha256() = default;

Expected<Sha256> Sha256::create() {
  // Has to come first, since bcrypt() takes the value of this result unchecked.
  if (const auto& loaded = win32::loadBCrypt(); !loaded) return fail(loaded.error());
  auto state = std::make_unique<State>();
  NTSTATUS status = win32::bcrypt().BCryptOpenAlgorithmProvider(&state->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(win32::bcryptError("BCryptOpenAlgorithmProvider", status));
  // The system allocates the hash object itself (Windows 7 and later).
  status = win32::bcrypt().BCryptCreateHash(state->algorithm, &state->hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(win32::bcryptError("BCryptCreateHash", status));
  return Sha256(std::move(state));
}

Status Sha256::update(std::string_view data) {
  // BCryptHashData takes at most 4 GiB - 1 at once.
  while (!data.empty()) {
    // At most 1 GiB a call: 2.5 GiB goes in as 1, 1 and 0.5. Empty data makes no call and
    // succeeds.
    const auto n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 0x40000000));
    const NTSTATUS status =
        win32::bcrypt().BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
    if (!BCRYPT_SUCCESS(status)) return fail(win32::bcryptError("BCryptHashData", status));
    data.remove_prefix(n);
  }
  return {};
}

// Gives 32 raw bytes, not hex. It ends the hash object, so it is called once, after the last
// update.
Expected<std::string> Sha256::finish() {
  unsigned char digest[32];
  const NTSTATUS status = win32::bcrypt().BCryptFinishHash(state_->hash, digest, sizeof digest, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(win32::bcryptError("BCryptFinishHash", status));
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace updater::crypto
