/*
 * Makes, checks and uses ECDSA P-256 keys through BCrypt. Each public function opens its own
 * provider, brings the key in as an ECC blob or generates it, does its one operation and lets the
 * Algorithm and Key wrappers close the handles. Private keys in PEM all pass through
 * readPrivateKey, which tries the scalar against the public point before either is used. BCrypt
 * works on raw r||s signatures and X, Y, d blobs; the ecdsa helpers convert these to and from the
 * texts and DER that callers see.
 */
#include "crypto/signature.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "crypto/signature_encoding.h"
#include "crypto/win32/bcrypt_api.h"

namespace updater::crypto {

namespace {

// STATUS_INVALID_SIGNATURE, which <ntstatus.h> defines with many others.
constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);

// For buffers that BCrypt writes into; a non-const std::string picks this overload.
PUCHAR bytesOf(std::string& s) { return reinterpret_cast<PUCHAR>(s.data()); }
// For input only: BCrypt declares its input parameters without const, hence the cast. The bytes
// behind a view must not be written.
PUCHAR bytesOf(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }

// Owns a provider handle. One can only come from openP256, so holding an Algorithm also means that
// the BCrypt table is loaded, which the calls below rely on.
class Algorithm {
 public:
  static Expected<Algorithm> openP256() {
    if (const auto& loaded = win32::loadBCrypt(); !loaded) return fail(loaded.error());
    Algorithm algorithm;
    const NTSTATUS status =
        win32::bcrypt().BCryptOpenAlgorithmProvider(&algorithm.handle_, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) return fail(win32::bcryptError("BCryptOpenAlgorithmProvider(ECDSA_P256)", status));
    return algorithm;
  }
  // The source is left null, so that its destructor does not close the handle a second time.
  Algorithm(Algorithm&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Algorithm& operator=(Algorithm&&) = delete;
  ~Algorithm() {
    if (handle_ != nullptr) win32::bcrypt().BCryptCloseAlgorithmProvider(handle_, 0);
  }
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  Algorithm() = default;
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// Owns a key handle, null until a BCrypt call fills it through out(). Callers declare it after the
// Algorithm it belongs to, so it is destroyed first.
class Key {
 public:
  Key() = default;
  Key(Key&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Key& operator=(Key&&) = delete;
  ~Key() {
    if (handle_ != nullptr) win32::bcrypt().BCryptDestroyKey(handle_);
  }
  BCRYPT_KEY_HANDLE get() const { return handle_; }
  // Only for a key that is still empty: a handle already held would be overwritten without being
  // destroyed.
  BCRYPT_KEY_HANDLE* out() { return &handle_; }

 private:
  BCRYPT_KEY_HANDLE handle_ = nullptr;
};

// A BCRYPT_ECCPUBLIC_BLOB (no `d`) or BCRYPT_ECCPRIVATE_BLOB: the header,
// then X, Y and d.
std::string eccBlob(ULONG magic, const ecdsa::PublicPoint& point, std::string_view d = {}) {
  const BCRYPT_ECCKEY_BLOB header{magic, static_cast<ULONG>(ecdsa::kScalarSize)};
  std::string blob(reinterpret_cast<const char*>(&header), sizeof header);
  blob += point.x;
  blob += point.y;
  blob += d;
  return blob;
}

// The system's check of the key: Windows validates a key as it is imported.
NTSTATUS importKey(const Algorithm& algorithm, const wchar_t* type, std::string blob, Key& key) {
  return win32::bcrypt().BCryptImportKeyPair(algorithm.get(), nullptr, type, key.out(), bytesOf(blob),
                                             static_cast<ULONG>(blob.size()), 0);
}

// r||s of the digest.
Expected<std::string> signDigest(const Key& key, std::string_view digest) {
  std::string raw(2 * ecdsa::kScalarSize, '\0');
  ULONG size = 0;
  const NTSTATUS status =
      win32::bcrypt().BCryptSignHash(key.get(), nullptr, bytesOf(digest), static_cast<ULONG>(digest.size()),
                                     bytesOf(raw), static_cast<ULONG>(raw.size()), &size, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(win32::bcryptError("BCryptSignHash", status));
  // derSignatureOf and verifyDigest are given this as two halves of equal length, so any other
  // size is an error here.
  if (size != raw.size()) return fail(fmt::format("BCryptSignHash: a signature of {} bytes instead of 64", size));
  return raw;
}

// Returns the status rather than an Error: callers tell kInvalidSignature, a signature that does
// not match, from a call that failed.
NTSTATUS verifyDigest(const Key& key, std::string_view digest, std::string_view raw) {
  return win32::bcrypt().BCryptVerifySignature(key.get(), nullptr, bytesOf(digest), static_cast<ULONG>(digest.size()),
                                               bytesOf(raw), static_cast<ULONG>(raw.size()), 0);
}

// A private key that passed readPrivateKey, with the public point that publicKeyOf gives out.
struct PrivateKeyHandle {
  Key key;
  ecdsa::PublicPoint point;
};

// The key of a PEM text in the one PKCS#8 form, taken by the system, whose
// public point belongs to its scalar.
Expected<PrivateKeyHandle> readPrivateKey(const Algorithm& algorithm, std::string_view pem) {
  auto parsed = ecdsa::parsePrivateKeyPem(pem);
  if (!parsed) return fail(parsed.error());
  PrivateKeyHandle loaded;
  NTSTATUS status = importKey(algorithm, BCRYPT_ECCPRIVATE_BLOB,
                              eccBlob(BCRYPT_ECDSA_PRIVATE_P256_MAGIC, parsed->point, parsed->d), loaded.key);
  if (!BCRYPT_SUCCESS(status)) {
    return fail(ecdsa::privateKeyError(
        fmt::format("the system refuses it (NTSTATUS 0x{:08x})", static_cast<std::uint32_t>(status))));
  }
  // The point comes from the file beside the scalar, and Wine takes both as
  // they are; a signature of the one that the other verifies shows they
  // belong together (the scalar is what signs, the point is what we give
  // out as the public key).
  Key publicHalf;
  status =
      importKey(algorithm, BCRYPT_ECCPUBLIC_BLOB, eccBlob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, parsed->point), publicHalf);
  // Any fixed value of a digest's length serves: the signature is only checked here and then
  // dropped.
  const std::string probe(ecdsa::kScalarSize, '\x5a');
  // If the point alone was refused, the trial is skipped and that status falls through to the last
  // check below.
  if (BCRYPT_SUCCESS(status)) {
    auto raw = signDigest(loaded.key, probe);
    if (!raw) return fail(raw.error());
    status = verifyDigest(publicHalf, probe, *raw);
  }
  if (status == kInvalidSignature) {
    return fail(ecdsa::privateKeyError("its private scalar and public point do not form a valid key"));
  }
  if (!BCRYPT_SUCCESS(status)) {
    return fail(ecdsa::privateKeyError(
        fmt::format("its private scalar and public point do not form a valid key (NTSTATUS 0x{:08x})",
                    static_cast<std::uint32_t>(status))));
  }
  // Moved only now, since the public blob above was still built from it.
  loaded.point = std::move(parsed->point);
  return loaded;
}

}  // namespace

Expected<SigningKeyPair> generateSigningKey() {
  auto algorithm = Algorithm::openP256();
  if (!algorithm) return fail(algorithm.error());
  Key key;
  // The length is in bits. The key cannot be used or exported until BCryptFinalizeKeyPair has run.
  NTSTATUS status = win32::bcrypt().BCryptGenerateKeyPair(algorithm->get(), key.out(), 256, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(win32::bcryptError("BCryptGenerateKeyPair", status));
  status = win32::bcrypt().BCryptFinalizeKeyPair(key.get(), 0);
  if (!BCRYPT_SUCCESS(status)) return fail(win32::bcryptError("BCryptFinalizeKeyPair", status));

  // Room for the header, X, Y and d: 8 + 3 * 32 = 104 bytes, the exact size the export is checked
  // against.
  std::string blob(sizeof(BCRYPT_ECCKEY_BLOB) + 3 * ecdsa::kScalarSize, '\0');
  ULONG size = 0;
  status = win32::bcrypt().BCryptExportKey(key.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, bytesOf(blob),
                                           static_cast<ULONG>(blob.size()), &size, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(win32::bcryptError("BCryptExportKey", status));
  BCRYPT_ECCKEY_BLOB header;
  // Copied out rather than read through a cast pointer, which the string's bytes do not allow for.
  std::memcpy(&header, blob.data(), sizeof header);
  if (size != blob.size() || header.dwMagic != BCRYPT_ECDSA_PRIVATE_P256_MAGIC || header.cbKey != ecdsa::kScalarSize) {
    return fail(
        fmt::format("BCryptExportKey: an unexpected key blob (magic 0x{:08x}, {} bytes)", header.dwMagic, size));
  }
  // X lies at 0, Y at 32 and d at 64, while PrivateKey takes d first and then the point.
  const std::string_view values = std::string_view(blob).substr(sizeof header);
  const ecdsa::PrivateKey exported{std::string(values.substr(2 * ecdsa::kScalarSize)),
                                   {std::string(values.substr(0, ecdsa::kScalarSize)),
                                    std::string(values.substr(ecdsa::kScalarSize, ecdsa::kScalarSize))}};
  return SigningKeyPair{ecdsa::privateKeyPem(exported), ecdsa::publicKeyText(exported.point)};
}

// Signs a probe on the way (readPrivateKey), so a PEM whose point does not belong to its scalar
// gives an error, not a public key.
Expected<std::string> publicKeyOf(std::string_view privateKeyPem) {
  auto algorithm = Algorithm::openP256();
  if (!algorithm) return fail(algorithm.error());
  auto loaded = readPrivateKey(*algorithm, privateKeyPem);
  if (!loaded) return fail(loaded.error());
  return ecdsa::publicKeyText(loaded->point);
}

Expected<std::string> signDigest(std::string_view privateKeyPem, std::string_view sha256Digest) {
  if (sha256Digest.size() != ecdsa::kDigestSize) return fail("a SHA-256 digest has 32 bytes");
  auto algorithm = Algorithm::openP256();
  if (!algorithm) return fail(algorithm.error());
  auto loaded = readPrivateKey(*algorithm, privateKeyPem);
  if (!loaded) return fail(loaded.error());
  // The Key argument selects the overload above, which returns r||s; callers get it as DER.
  auto raw = signDigest(loaded->key, sha256Digest);
  if (!raw) return fail(raw.error());
  return ecdsa::derSignatureOf(*raw);
}

// Success means that the signature matches. A malformed key or signature, a key the system
// refuses, a mismatch and a failing BCrypt call each come back as an error of their own.
Status verifyDigestSignature(std::string_view publicKey, std::string_view sha256Digest, std::string_view signature) {
  if (sha256Digest.size() != ecdsa::kDigestSize) return fail("a SHA-256 digest has 32 bytes");
  auto point = ecdsa::parsePublicKeyText(publicKey);
  if (!point) return fail(point.error());
  auto algorithm = Algorithm::openP256();
  if (!algorithm) return fail(algorithm.error());
  Key key;
  const NTSTATUS imported =
      importKey(*algorithm, BCRYPT_ECCPUBLIC_BLOB, eccBlob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, *point), key);
  if (!BCRYPT_SUCCESS(imported)) {
    return fail(ecdsa::publicKeyError(
        fmt::format("the system refuses it (NTSTATUS 0x{:08x})", static_cast<std::uint32_t>(imported))));
  }
  auto raw = ecdsa::rawSignatureOf(signature);
  if (!raw) return fail(raw.error());
  const NTSTATUS status = verifyDigest(key, sha256Digest, *raw);
  if (BCRYPT_SUCCESS(status)) return {};
  // Kept apart from the line below so that a wrong signature is not reported as a system failure.
  if (status == kInvalidSignature) return fail(ecdsa::signatureMismatchError());
  return fail(win32::bcryptError("BCryptVerifySignature", status));
}

}  // namespace updater::crypto
