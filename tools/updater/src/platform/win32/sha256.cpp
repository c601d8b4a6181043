/*
 * Computes a SHA-256 digest piece by piece through the Windows BCrypt API, whose procedures are
 * resolved at run time. create() loads them, opens the algorithm provider and a hash object, and
 * hands both over in a State; update() feeds bytes into that hash, and finish() closes the sum. A
 * failed BCrypt call comes back as an error with its NTSTATUS.
 */
#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/win32/system_library.h"

namespace updater::platform {

namespace {

// The BCrypt procedures, loaded from System32 at the first digest
// (system_library.h).
struct Procedures {
  decltype(&::BCryptOpenAlgorithmProvider) BCryptOpenAlgorithmProvider;
  decltype(&::BCryptCloseAlgorithmProvider) BCryptCloseAlgorithmProvider;
  decltype(&::BCryptCreateHash) BCryptCreateHash;
  decltype(&::BCryptDestroyHash) BCryptDestroyHash;
  decltype(&::BCryptHashData) BCryptHashData;
  decltype(&::BCryptFinishHash) BCryptFinishHash;
};

// The static is initialised once, even when threads race for it, and the outcome is kept: after a
// failed load, later calls return the same error without another try.
const Expected<Procedures>& loadProcedures() {
  static const Expected<Procedures> loaded = []() -> Expected<Procedures> {
    auto bcrypt = win32::SystemLibrary::load("bcrypt.dll");
    if (!bcrypt) return fail(bcrypt.error());
    Procedures p{};
// The field's name doubles as the export's name, so both must be spelled alike; the first
// procedure that cannot be resolved fails the whole load.
#define UPDATER_RESOLVE(name) \
  if (auto resolved = bcrypt->resolve(p.name, #name); !resolved) return fail(resolved.error())
    UPDATER_RESOLVE(BCryptOpenAlgorithmProvider);
    UPDATER_RESOLVE(BCryptCloseAlgorithmProvider);
    UPDATER_RESOLVE(BCryptCreateHash);
    UPDATER_RESOLVE(BCryptDestroyHash);
    UPDATER_RESOLVE(BCryptHashData);
    UPDATER_RESOLVE(BCryptFinishHash);
#undef UPDATER_RESOLVE
    return p;
  }();
  return loaded;
}

// Only reached through a digest, which exists only once they were loaded.
const Procedures& api() { return loadProcedures().value(); }

}  // namespace

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The hash goes before the provider it was created from. The null checks let a State that
  // create() filled only halfway clean up after itself.
  ~State() {
    if (hash != nullptr) api().BCryptDestroyHash(hash);
    if (algorithm != nullptr) api().BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

namespace {

Error bcryptError(std::string_view op, NTSTATUS status) {
  // NTSTATUS is signed: without the cast, 0xC0000008 would print as -3ffffff8.
  return Error(fmt::format("{}: NTSTATUS 0x{:08x}", op, static_cast<std::uint32_t>(status)));
}

}  // namespace

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
// Defaulted here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

Expected<Sha256> Sha256::create() {
  if (const auto& loaded = loadProcedures(); !loaded) return fail(loaded.error());
  auto state = std::make_unique<State>();
  NTSTATUS status = api().BCryptOpenAlgorithmProvider(&state->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(bcryptError("BCryptOpenAlgorithmProvider", status));
  // The system allocates the hash object itself (Windows 7 and later).
  status = api().BCryptCreateHash(state->algorithm, &state->hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(bcryptError("BCryptCreateHash", status));
  return Sha256(std::move(state));
}

Status Sha256::update(std::string_view data) {
  // BCryptHashData takes at most 4 GiB - 1 at once.
  while (!data.empty()) {
    // Pieces of at most 1 GiB fit a ULONG: 2.5 GiB takes three calls, and empty data takes none.
    const auto n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 0x40000000));
    const NTSTATUS status =
        api().BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
    if (!BCRYPT_SUCCESS(status)) return fail(bcryptError("BCryptHashData", status));
    data.remove_prefix(n);
  }
  return {};
}

// Returns the 32 raw bytes, not hex text, so the string may contain NULs. The hash was created
// without the reusable flag, so the digest takes no more data afterwards.
Expected<std::string> Sha256::finish() {
  unsigned char digest[32];
  const NTSTATUS status = api().BCryptFinishHash(state_->hash, digest, sizeof digest, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(bcryptError("BCryptFinishHash", status));
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace updater::platform
