// Signing and verification through the system's cryptography, on both
// targets (Windows under Wine), against signatures and keys that OpenSSL's
// command line made (tests/data/signing).
#include "crypto/signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/base64.h"
#include "crypto/fixtures.h"
#include "crypto/sha256.h"
#include "crypto/signature_encoding.h"
#include "support/sandbox.h"

namespace updater::crypto {
namespace {

using testing::signingFixture;
using ::testing::StartsWith;

constexpr std::string_view kMismatch = "signature does not match the data and key";
constexpr std::string_view kNotDer = "signature is not a DER ECDSA signature: ";
constexpr std::string_view kNotPublicKey = "the release key is not an ECDSA P-256 public key: ";
constexpr std::string_view kNotPrivateKey = "private key is not a PEM P-256 key: ";

std::string withByteFlipped(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

TEST(Signature, OpensslSignaturesVerify) {
  const std::string key = signingFixture("key.pub");
  const std::string data = signingFixture("data.txt");
  // Two signatures, one with an r of 31 bytes, and the key as read from a
  // file with a line break or pasted with spaces around it.
  for (const char* name : {"data.sig", "data.short-r.sig"}) {
    for (const std::string& text : {key, key + "\n", "  " + key + " \r\n"}) {
      SCOPED_TRACE(std::string(name) + " with key text \"" + text + "\"");
      const Status verified = verifySignature(text, data, signingFixture(name));
      EXPECT_TRUE(verified) << verified.error().message();
    }
  }
}

TEST(Signature, PublicKeyOfTheFixtureKeyIsOpensslsPublicKey) {
  auto key = publicKeyOf(signingFixture("key.pem"));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, signingFixture("key.pub"));
}

TEST(Signature, OurSignaturesAreStrictDerAndVerify) {
  const std::string pem = signingFixture("key.pem");
  const std::string key = signingFixture("key.pub");
  std::string large(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 + (i >> 12));
  for (const std::string& data : {signingFixture("data.txt"), std::string(), large}) {
    SCOPED_TRACE(data.size());
    auto signature = signData(pem, data);
    ASSERT_TRUE(signature) << signature.error().message();
    auto raw = ecdsa::rawSignatureOf(*signature);
    ASSERT_TRUE(raw) << raw.error().message();
    const Status verified = verifySignature(key, data, *signature);
    EXPECT_TRUE(verified) << verified.error().message();
    // The key decides: another key's public half refuses it.
    const Status other = verifySignature(publicKeyOf(signingFixture("other-key.pem")).value(), data, *signature);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), kMismatch);
  }
}

// A file too large to read into memory is signed and checked by its digest:
// the signatures are those of its bytes, in both directions, and OpenSSL's
// signature of the data (the fixture) holds for its digest.
TEST(Signature, ADigestIsSignedAsItsDataIs) {
  const std::string pem = signingFixture("key.pem");
  const std::string key = signingFixture("key.pub");
  const std::string data = signingFixture("data.txt");
  auto hash = Sha256::create();
  ASSERT_TRUE(hash);
  ASSERT_TRUE(hash->update(data));
  const std::string digest = hash->finish().value();

  Status verified = verifyDigestSignature(key, digest, signingFixture("data.sig"));
  EXPECT_TRUE(verified) << verified.error().message();
  auto byDigest = signDigest(pem, digest);
  ASSERT_TRUE(byDigest) << byDigest.error().message();
  verified = verifySignature(key, data, *byDigest);
  EXPECT_TRUE(verified) << verified.error().message();

  const Status changed = verifyDigestSignature(key, withByteFlipped(digest, 31), *byDigest);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), kMismatch);
  // Only a SHA-256 digest is a digest here: the data itself is not.
  for (const std::string& notADigest : {data, digest.substr(1), std::string()}) {
    EXPECT_FALSE(verifyDigestSignature(key, notADigest, *byDigest)) << notADigest.size();
    EXPECT_FALSE(signDigest(pem, notADigest)) << notADigest.size();
  }
}

// DER of the INTEGERs r and s (32 bytes, big-endian, as BCrypt gives them).
std::string signatureOf(const std::string& r, const std::string& s) { return ecdsa::derSignatureOf(r + s); }

TEST(Signature, RefusesChangedDataOtherKeysAndMalformedSignatures) {
  const std::string key = signingFixture("key.pub");
  const std::string data = signingFixture("data.txt");
  const std::string signature = signingFixture("data.sig");
  const std::string raw = ecdsa::rawSignatureOf(signature).value();
  const std::string r = raw.substr(0, 32);
  const std::string s = raw.substr(32);
  // The order n of P-256's group: r and s must lie in 1..n-1.
  const std::string n = base64Decode("/////wAAAAD//////////7zm+q2nF56E87nKwvxjJVE=").value();
  // r with a needless zero byte: 02 21 00 <r> would be 02 22 00 00 <r>.
  ASSERT_EQ(signature.substr(0, 5), std::string("\x30\x45\x02\x21\x00", 5)) << "the fixture's r has its top bit set";
  std::string paddedR = signature;
  paddedR.replace(0, 5, std::string("\x30\x46\x02\x22\x00\x00", 6));
  // A message that ends in ": " is the start of the whole one.
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    std::string signature;
    std::string message;
  };
  const Case cases[] = {
      {"a byte of the data changed", key, withByteFlipped(data, 10), signature, std::string(kMismatch)},
      {"a byte more data", key, data + "\n", signature, std::string(kMismatch)},
      {"the data cut short", key, data.substr(0, data.size() - 1), signature, std::string(kMismatch)},
      {"a byte of r changed", key, data, withByteFlipped(signature, 20), std::string(kMismatch)},
      {"r and s swapped", key, data, signatureOf(s, r), std::string(kMismatch)},
      {"signed by another key", key, data, signingFixture("data.other-key.sig"), std::string(kMismatch)},
      {"another key's public half", publicKeyOf(signingFixture("other-key.pem")).value(), data, signature,
       std::string(kMismatch)},
      {"r zero", key, data, signatureOf(std::string(32, '\0'), s), std::string(kMismatch)},
      {"r and s zero", key, data, signatureOf(std::string(32, '\0'), std::string(32, '\0')), std::string(kMismatch)},
      {"r is n", key, data, signatureOf(n, s), std::string(kMismatch)},
      {"s is n", key, data, signatureOf(r, n), std::string(kMismatch)},
      {"empty signature", key, data, "", std::string(kNotDer) + "it is empty"},
      {"signature cut short", key, data, signature.substr(0, signature.size() - 1),
       std::string(kNotDer) + "it is cut short"},
      {"a byte after the signature", key, data, signature + '\0', std::string(kNotDer) + "bytes follow its SEQUENCE"},
      {"non-minimal r", key, data, paddedR,
       std::string(kNotDer) + "r is not in minimal DER form (a needless leading zero byte)"},
      {"raw r||s", key, data, raw, std::string(kNotDer) + "it is not a SEQUENCE"},
      {"the signature in base64", key, data, base64Encode(signature), std::string(kNotDer) + "it is not a SEQUENCE"},
      {"a P-384 key", signingFixture("p384.pub"), data, signature,
       std::string(kNotPublicKey) + "its curve is not P-256"},
      {"a compressed key", signingFixture("key-compressed.pub"), data, signature,
       std::string(kNotPublicKey) + "its point is compressed; the uncompressed form is needed"},
      {"garbage for a key", "not a key at all", data, signature,
       std::string(kNotPublicKey) + "invalid base64: byte 0x20 at offset 3"},
      {"no key", "", data, signature, std::string(kNotPublicKey) + "the text is empty"},
      {"a private key for the key", signingFixture("key.pem"), data, signature,
       std::string(kNotPublicKey) + "invalid base64: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status verified = verifySignature(c.key, c.data, c.signature);
    ASSERT_FALSE(verified);
    EXPECT_THAT(verified.error().message(), StartsWith(c.message));
    if (!c.message.ends_with(": ")) {
      EXPECT_EQ(verified.error().message(), c.message);
    }
  }
}

// A point off the curve is no key at all. OpenSSL and Windows refuse it as
// they take it; Wine takes it, and then no signature verifies with it.
TEST(Signature, RefusesAPublicPointOffTheCurve) {
  const std::string der = base64Decode(signingFixture("key.pub")).value();
  const std::string offCurve = base64Encode(withByteFlipped(der, der.size() - 1));
  const Status verified = verifySignature(offCurve, signingFixture("data.txt"), signingFixture("data.sig"));
  ASSERT_FALSE(verified);
  if (testing::underWine()) {
    EXPECT_EQ(verified.error().message(), kMismatch);
  } else {
    EXPECT_THAT(verified.error().message(), StartsWith(std::string(kNotPublicKey)));
  }
}

// Made from the fixtures' keys: the scalar of one with the point of the
// other, in the form OpenSSL writes.
std::string mismatchedKeyPem() {
  const auto key = ecdsa::parsePrivateKeyPem(signingFixture("key.pem")).value();
  const auto other = ecdsa::parsePrivateKeyPem(signingFixture("other-key.pem")).value();
  return ecdsa::privateKeyPem({key.d, other.point});
}

// What publicKeyOf refuses, signData refuses the same way: neither gives
// out a public key or a signature of a key that is not one.
TEST(Signature, RefusesPrivateKeysThatAreNotPemP256Keys) {
  // The start of the message: the reasons OpenSSL gives differ from ours.
  struct Case {
    const char* name;
    std::string pem;
    std::string message;
  };
  const Case cases[] = {
      {"P-384", signingFixture("p384-key.pem"), std::string(kNotPrivateKey) + "its curve is not P-256"},
      {"Ed25519", signingFixture("ed25519-key.pem"), std::string(kNotPrivateKey) + "it is not an ECDSA key"},
      // Never a question for a password on the terminal.
      {"encrypted", signingFixture("key-encrypted.pem"),
       std::string(kNotPrivateKey) + "it is encrypted; the key is needed without a password"},
      {"scalar and point of different keys", mismatchedKeyPem(),
       std::string(kNotPrivateKey) + "its private scalar and public point do not form a valid key"},
      {"a public key", signingFixture("key.pub"), std::string(kNotPrivateKey)},
      {"empty", "", std::string(kNotPrivateKey)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = publicKeyOf(c.pem);
    ASSERT_FALSE(key) << *key;
    EXPECT_THAT(key.error().message(), StartsWith(c.message));
    auto signature = signData(c.pem, "data");
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().message(), key.error().message());
  }
}

// OpenSSL reads more forms of a P-256 key than the one it writes; the
// Windows build reads only that one.
TEST(Signature, KeyWithoutItsPublicPoint) {
  auto key = publicKeyOf(signingFixture("key-no-public.pem"));
#ifdef _WIN32
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            std::string(kNotPrivateKey) +
                "it is not in the PKCS#8 form of a P-256 key with its public point that OpenSSL writes");
#else
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, signingFixture("key.pub"));
#endif
}

TEST(Signature, GeneratedKeysSignAndVerifyAndDiffer) {
  auto first = generateSigningKey();
  ASSERT_TRUE(first) << first.error().message();
  auto second = generateSigningKey();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(first->privateKeyPem, second->privateKeyPem);
  EXPECT_NE(first->publicKey, second->publicKey);

  for (const auto* pair : {&*first, &*second}) {
    EXPECT_TRUE(pair->privateKeyPem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pair->privateKeyPem;
    EXPECT_TRUE(pair->privateKeyPem.ends_with("\n-----END PRIVATE KEY-----\n")) << pair->privateKeyPem;
    EXPECT_EQ(pair->publicKey.find_first_of(" \r\n"), std::string::npos) << pair->publicKey;
    // The form of the fixtures, which OpenSSL writes, on both targets.
    auto parsed = ecdsa::parsePrivateKeyPem(pair->privateKeyPem);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(ecdsa::publicKeyText(parsed->point), pair->publicKey);
    EXPECT_EQ(ecdsa::privateKeyPem(*parsed), pair->privateKeyPem);

    auto publicKey = publicKeyOf(pair->privateKeyPem);
    ASSERT_TRUE(publicKey) << publicKey.error().message();
    EXPECT_EQ(*publicKey, pair->publicKey);
    const std::string data = "KALDO 1.5";
    auto signature = signData(pair->privateKeyPem, data);
    ASSERT_TRUE(signature) << signature.error().message();
    const Status verified = verifySignature(pair->publicKey, data, *signature);
    EXPECT_TRUE(verified) << verified.error().message();
  }
  // Each key verifies its own signatures only.
  auto signature = signData(first->privateKeyPem, "KALDO 1.5");
  ASSERT_TRUE(signature);
  const Status crossed = verifySignature(second->publicKey, "KALDO 1.5", *signature);
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().message(), kMismatch);
}

}  // namespace
}  // namespace updater::crypto
