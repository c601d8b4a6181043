#pragma once

// The encodings of release signatures that both backends (OpenSSL, BCrypt)
// share: the public key's one-line text, the PKCS#8 PEM of a private key as
// fixed templates of a P-256 key, and the DER ECDSA-Sig-Value against the
// raw r||s that BCrypt signs and verifies. Each reader is strict and says
// what it found wrong, under the same words on both targets.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace updater::crypto::ecdsa {

// Bytes of a P-256 field element, a private scalar, r and s (big-endian).
inline constexpr std::size_t kScalarSize = 32;
// The bytes of a SHA-256 digest, which the signatures sign.
inline constexpr std::size_t kDigestSize = 32;

// The affine coordinates of a P-256 public key, kScalarSize bytes each.
struct PublicPoint {
  std::string x;
  std::string y;
};

struct PrivateKey {
  std::string d;  // the private scalar, kScalarSize bytes
  PublicPoint point;
};

// "the release key is not an ECDSA P-256 public key: <why>"
Error publicKeyError(std::string_view why);
// "private key is not a PEM P-256 key: <why>"
Error privateKeyError(std::string_view why);
// "signature is not a DER ECDSA signature: <why>"
Error signatureFormatError(std::string_view why);
// "signature does not match the data and key"
Error signatureMismatchError();

// The 91-byte DER SubjectPublicKeyInfo of the point (id-ecPublicKey,
// prime256v1, the uncompressed point 04||X||Y).
std::string subjectPublicKeyInfo(const PublicPoint& point);
// Its base64, the public key text of signature.h.
std::string publicKeyText(const PublicPoint& point);
// The point of a public key text. White space around it is ignored;
// anything but the base64 of exactly that 91-byte form is a publicKeyError.
// The point is not checked against the curve here: that is the system's
// work when it takes the key.
Expected<PublicPoint> parsePublicKeyText(std::string_view text);

// The PEM "PRIVATE KEY" of the 138-byte PKCS#8 form that OpenSSL writes for
// a P-256 key: ECPrivateKey version 1 with the 32-byte scalar and the
// uncompressed public point, the curve named in the algorithm, in lines of
// 64 characters and a final line feed.
std::string privateKeyPem(const PrivateKey& key);
// The key of such a PEM text (LF or CRLF line breaks, white space around
// it); anything else is a privateKeyError. Whether the scalar is in range
// and the point belongs to it is for the system to judge.
Expected<PrivateKey> parsePrivateKeyPem(std::string_view pem);

// r||s (2 * kScalarSize bytes) of a DER ECDSA-Sig-Value: a SEQUENCE of two
// non-negative INTEGERs of at most kScalarSize bytes, in minimal form, with
// nothing after it; otherwise a signatureFormatError. The range 1..n-1 of r
// and s is left to the system's verification.
Expected<std::string> rawSignatureOf(std::string_view der);
// The DER ECDSA-Sig-Value of r||s (2 * kScalarSize bytes).
std::string derSignatureOf(std::string_view raw);

}  // namespace updater::crypto::ecdsa
