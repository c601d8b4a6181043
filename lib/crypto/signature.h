#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// Release signatures: ECDSA over P-256 with SHA-256, through the system's
// cryptography (OpenSSL's libcrypto on Linux, BCrypt on Windows, loaded
// from System32 at first use). The encodings are those of OpenSSL's command
// line, so that a vendor can check a signature with `openssl dgst` too:
//   public key   the base64 text (one line, no PEM armour) of the DER
//                SubjectPublicKeyInfo of a P-256 key
//   private key  PEM "PRIVATE KEY" (PKCS#8) of a P-256 key
//   signature    the DER ECDSA-Sig-Value (SEQUENCE of the INTEGERs r and s)
namespace updater::crypto {

struct SigningKeyPair {
  std::string privateKeyPem;  // PEM text, ends with a line feed
  std::string publicKey;      // base64 text, no line feed
};

// A new key pair from the system's random source.
Expected<SigningKeyPair> generateSigningKey();

// The public key of a private key (PEM text as generateSigningKey writes it,
// or as `openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256`
// does).
Expected<std::string> publicKeyOf(std::string_view privateKeyPem);

// The DER signature of `data` made with the private key.
Expected<std::string> signData(std::string_view privateKeyPem, std::string_view data);

// The same for data too large to hold in memory, given by its SHA-256
// digest (32 bytes): the signature is the one signData makes of the data.
Expected<std::string> signDigest(std::string_view privateKeyPem, std::string_view sha256Digest);

// Succeeds only when `signature` is a well-formed DER signature of `data`
// made with the key whose public half is `publicKey`. A key that is not a
// P-256 public key, a signature that is not strict DER, and a signature
// that does not match each fail with their own message.
Status verifySignature(std::string_view publicKey, std::string_view data, std::string_view signature);
// The same for data given by its SHA-256 digest (32 bytes).
Status verifyDigestSignature(std::string_view publicKey, std::string_view sha256Digest, std::string_view signature);

}  // namespace updater::crypto
