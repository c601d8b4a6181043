#include "crypto/signature.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "crypto/signature_encoding.h"

namespace updater::crypto {

namespace {

template <auto free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    free(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// OpenSSL's text for its last failure. The queue is emptied, so that no
// stale entry is taken for the cause of a later failure.
std::string cryptoReason() {
  const unsigned long code = ERR_peek_last_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

Error cryptoError(std::string_view op) { return Error(fmt::format("{}: {}", op, cryptoReason())); }

// An encrypted key would make OpenSSL ask for its password on the terminal;
// this refuses instead and notes that one was asked for.
int refusePassword(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

// The coordinate `name` (OSSL_PKEY_PARAM_EC_PUB_X or _Y) of an EC key.
Expected<std::string> coordinate(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return fail(cryptoError("EVP_PKEY_get_bn_param"));
  const Number value(raw);
  std::string bytes(ecdsa::kScalarSize, '\0');
  if (BN_bn2binpad(value.get(), reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) < 0) {
    return fail(cryptoError("BN_bn2binpad"));
  }
  return bytes;
}

Expected<ecdsa::PublicPoint> publicPointOf(const EVP_PKEY* key) {
  auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return fail(x.error());
  auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return fail(y.error());
  return ecdsa::PublicPoint{std::move(*x), std::move(*y)};
}

// A P-256 private key of any PEM form OpenSSL reads without a password,
// whose scalar and point OpenSSL has checked against each other.
Expected<PKey> readPrivateKey(std::string_view pem) {
  // A key's PEM takes a few hundred bytes; BIO_new_mem_buf takes an int.
  if (pem.size() > 64 * 1024) return fail(ecdsa::privateKeyError("the text is far too long for a key"));
  const Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail(cryptoError("BIO_new_mem_buf"));
  bool passwordAsked = false;
  PKey key(PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, refusePassword, &passwordAsked, nullptr, nullptr));
  if (!key) {
    const std::string reason = cryptoReason();
    if (passwordAsked) return fail(ecdsa::privateKeyError("it is encrypted; the key is needed without a password"));
    return fail(ecdsa::privateKeyError(fmt::format("OpenSSL cannot read it: {}", reason)));
  }
  if (!EVP_PKEY_is_a(key.get(), "EC")) return fail(ecdsa::privateKeyError("it is not an ECDSA key"));
  char group[80] = "";
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1) {
    return fail(ecdsa::privateKeyError(fmt::format("its curve is not P-256 ({})", cryptoReason())));
  }
  if (std::strcmp(group, "prime256v1") != 0) {
    return fail(ecdsa::privateKeyError(fmt::format("its curve is not P-256 but {}", group)));
  }
  const PKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!context) return fail(cryptoError("EVP_PKEY_CTX_new_from_pkey"));
  if (EVP_PKEY_check(context.get()) != 1) {
    return fail(ecdsa::privateKeyError(
        fmt::format("its private scalar and public point do not form a valid key ({})", cryptoReason())));
  }
  return key;
}

}  // namespace

Expected<SigningKeyPair> generateSigningKey() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(cryptoError("generate a P-256 key"));
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) return fail(cryptoError("BIO_new"));
  // PKCS#8, unencrypted.
  if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(cryptoError("PEM_write_bio_PrivateKey"));
  }
  char* text = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &text);
  auto point = publicPointOf(key.get());
  if (!point) return fail(point.error());
  return SigningKeyPair{std::string(text, static_cast<std::size_t>(size)), ecdsa::publicKeyText(*point)};
}

Expected<std::string> publicKeyOf(std::string_view privateKeyPem) {
  auto key = readPrivateKey(privateKeyPem);
  if (!key) return fail(key.error());
  auto point = publicPointOf(key->get());
  if (!point) return fail(point.error());
  return ecdsa::publicKeyText(*point);
}

namespace {

// A context for signing or verifying a SHA-256 digest with `key`.
Expected<PKeyContext> digestContext(EVP_PKEY* key, bool signing) {
  PKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!context) return fail(cryptoError("EVP_PKEY_CTX_new_from_pkey"));
  const int ready = signing ? EVP_PKEY_sign_init(context.get()) : EVP_PKEY_verify_init(context.get());
  if (ready != 1) return fail(cryptoError(signing ? "EVP_PKEY_sign_init" : "EVP_PKEY_verify_init"));
  if (EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1) {
    return fail(cryptoError("EVP_PKEY_CTX_set_signature_md"));
  }
  return context;
}

// A public key as OpenSSL takes it, refused when its point is not on the curve.
Expected<PKey> readPublicKey(std::string_view publicKey) {
  auto point = ecdsa::parsePublicKeyText(publicKey);
  if (!point) return fail(point.error());
  const std::string spki = ecdsa::subjectPublicKeyInfo(*point);
  const auto* spkiBytes = reinterpret_cast<const unsigned char*>(spki.data());
  PKey key(d2i_PUBKEY(nullptr, &spkiBytes, static_cast<long>(spki.size())));
  if (!key) return fail(ecdsa::publicKeyError(fmt::format("OpenSSL refuses it: {}", cryptoReason())));
  return key;
}

}  // namespace

Expected<std::string> signDigest(std::string_view privateKeyPem, std::string_view sha256Digest) {
  if (sha256Digest.size() != ecdsa::kDigestSize) return fail("a SHA-256 digest has 32 bytes");
  auto key = readPrivateKey(privateKeyPem);
  if (!key) return fail(key.error());
  auto context = digestContext(key->get(), true);
  if (!context) return fail(context.error());
  const auto* bytes = reinterpret_cast<const unsigned char*>(sha256Digest.data());
  std::size_t size = 0;
  if (EVP_PKEY_sign(context->get(), nullptr, &size, bytes, sha256Digest.size()) != 1) {
    return fail(cryptoError("EVP_PKEY_sign"));
  }
  std::string signature(size, '\0');
  if (EVP_PKEY_sign(context->get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytes,
                    sha256Digest.size()) != 1) {
    return fail(cryptoError("EVP_PKEY_sign"));
  }
  signature.resize(size);
  return signature;
}

Status verifyDigestSignature(std::string_view publicKey, std::string_view sha256Digest, std::string_view signature) {
  if (sha256Digest.size() != ecdsa::kDigestSize) return fail("a SHA-256 digest has 32 bytes");
  auto key = readPublicKey(publicKey);
  if (!key) return fail(key.error());
  // OpenSSL reads more than strict DER; only strict DER gets to it.
  if (auto raw = ecdsa::rawSignatureOf(signature); !raw) return fail(raw.error());
  auto context = digestContext(key->get(), false);
  if (!context) return fail(context.error());
  const int verified = EVP_PKEY_verify(context->get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                       signature.size(), reinterpret_cast<const unsigned char*>(sha256Digest.data()),
                                       sha256Digest.size());
  if (verified == 1) return {};
  if (verified == 0) {
    ERR_clear_error();
    return fail(ecdsa::signatureMismatchError());
  }
  return fail(cryptoError("EVP_PKEY_verify"));
}

}  // namespace updater::crypto
