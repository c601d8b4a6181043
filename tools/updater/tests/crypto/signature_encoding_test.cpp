// The shared encodings of signatures and keys, which the Windows build uses
// in place of OpenSSL's; they run on both targets.
#include "crypto/signature_encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/base64.h"
#include "crypto/fixtures.h"

namespace updater::crypto::ecdsa {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using testing::signingFixture;

// DER pieces in the short length form, which is all these tests need.
std::string element(char tag, std::string_view content) {
  return std::string{tag, static_cast<char>(content.size())} + std::string(content);
}
std::string integer(std::string_view content) { return element('\x02', content); }
std::string sequence(std::string_view content) { return element('\x30', content); }
std::string repeat(std::size_t n, char c) { return std::string(n, c); }

// Big-endian values of 32 bytes and less; their INTEGER forms below.
const std::string kPlain = "\x7f" + repeat(31, '\x11');  // top bit clear
const std::string kHigh = "\x80" + repeat(31, '\x33');   // top bit set: INTEGER needs a zero byte
const std::string kGood = sequence(integer(kPlain) + integer(std::string(1, '\0') + kHigh));

enum class Match { Whole, Prefix };

TEST(EcdsaDerSignature, ConvertsBetweenDerAndRawBothWays) {
  struct Case {
    const char* name;
    std::string der;
    std::string raw;
  };
  const Case cases[] = {
      {"top bits clear and set", kGood, kPlain + kHigh},
      {"all bits set", sequence(integer('\0' + repeat(32, '\xff')) + integer(kPlain)), repeat(32, '\xff') + kPlain},
      // Shorter numbers are padded on the left to 32 bytes.
      {"31 bytes and one", sequence(integer(repeat(31, '\x55')) + integer("\x01")),
       '\0' + repeat(31, '\x55') + repeat(31, '\0') + '\x01'},
      // A zero top byte, then a byte with its top bit set: the INTEGER keeps
      // one zero byte and is 31 + 1 bytes long.
      {"zero top byte before a high byte", sequence(integer('\0' + ("\x80" + repeat(30, '\x44'))) + integer(kPlain)),
       '\0' + ("\x80" + repeat(30, '\x44')) + kPlain},
      // Zero is well-formed DER; that r and s lie in 1..n-1 is the system's
      // check when it verifies.
      {"zeros", sequence(integer("\0"sv) + integer("\0"sv)), repeat(64, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = rawSignatureOf(c.der);
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(*raw, c.raw);
    EXPECT_EQ(derSignatureOf(c.raw), c.der);
  }
}

TEST(EcdsaDerSignature, OpensslSignaturesConvertAndComeBackUnchanged) {
  for (const char* name : {"data.sig", "data.short-r.sig", "data.other-key.sig"}) {
    SCOPED_TRACE(name);
    const std::string der = signingFixture(name);
    auto raw = rawSignatureOf(der);
    ASSERT_TRUE(raw) << raw.error().message();
    ASSERT_EQ(raw->size(), 64u);
    EXPECT_EQ(derSignatureOf(*raw), der);
  }
}

// Only strict DER: a signature has one encoding, so a changed encoding of
// the same numbers is never taken for the signature.
TEST(EcdsaDerSignature, RefusesAnythingButStrictDer) {
  const std::string r = integer(kPlain);
  const std::string s = integer('\0' + kHigh);
  struct Case {
    const char* name;
    std::string der;
    std::string why;
  };
  const Case cases[] = {
      {"empty", "", "it is empty"},
      {"only the tag", "\x30", "it is cut short"},
      {"cut short by a byte", kGood.substr(0, kGood.size() - 1), "it is cut short"},
      {"a trailing byte", kGood + '\0', "bytes follow its SEQUENCE"},
      {"a SET", element('\x31', r + s), "it is not a SEQUENCE"},
      {"raw r||s", kPlain + kHigh, "it is not a SEQUENCE"},
      {"long length form", "\x30\x81" + std::string(1, static_cast<char>((r + s).size())) + r + s,
       "a length is not in minimal DER form"},
      {"indefinite length", "\x30\x80" + r + s + "\0\0"s, "a length is not in DER form"},
      {"INTEGER long length form", sequence("\x02\x81\x20" + kPlain + s), "r: a length is not in minimal DER form"},
      {"r with a needless zero byte", sequence(integer('\0' + kPlain) + s),
       "r is not in minimal DER form (a needless leading zero byte)"},
      {"s one with a needless zero byte", sequence(r + integer("\0\x01"sv)),
       "s is not in minimal DER form (a needless leading zero byte)"},
      {"negative r", sequence(integer(kHigh) + s), "r is negative"},
      {"negative s", sequence(r + integer(kHigh)), "s is negative"},
      {"r of 33 bytes", sequence(integer('\x01' + repeat(32, '\0')) + s), "r is longer than 32 bytes"},
      {"s of 33 bytes after its zero byte", sequence(r + integer('\0' + repeat(33, '\x80'))),
       "s is longer than 32 bytes"},
      {"empty INTEGER", sequence(integer("") + s), "r is an INTEGER without content"},
      {"r as an OCTET STRING", sequence(element('\x04', kPlain) + s), "r is not an INTEGER"},
      {"no s", sequence(r), "s: it is cut short"},
      {"s beyond the SEQUENCE", sequence(r + "\x02\x21" + kHigh), "s: it is cut short"},
      {"a third INTEGER", sequence(r + s + integer("\x01")), "its SEQUENCE holds more than r and s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = rawSignatureOf(c.der);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message(), "signature is not a DER ECDSA signature: " + c.why);
  }
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(EcdsaPublicKeyText, ReadsAndWritesTheOneLineSubjectPublicKeyInfo) {
  const std::string text = trimmed(signingFixture("key.pub"));
  auto point = parsePublicKeyText(text);
  ASSERT_TRUE(point) << point.error().message();
  EXPECT_EQ(point->x.size(), 32u);
  EXPECT_EQ(point->y.size(), 32u);
  EXPECT_EQ(publicKeyText(*point), text);
  auto der = base64Decode(text);
  ASSERT_TRUE(der);
  EXPECT_EQ(subjectPublicKeyInfo(*point), *der);
  EXPECT_EQ(der->size(), 91u);

  // As read from a file or pasted into a setting.
  for (const std::string& padded : {text + "\n", text + "\r\n", " \t" + text + " \n"}) {
    auto same = parsePublicKeyText(padded);
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_EQ(same->x, point->x);
    EXPECT_EQ(same->y, point->y);
  }
}

TEST(EcdsaPublicKeyText, RefusesOtherKeysAndForms) {
  const std::string text = trimmed(signingFixture("key.pub"));
  const std::string der = base64Decode(text).value();
  std::string hybrid = der;
  hybrid[26] = '\x06';
  std::string unusedBits = der;
  unusedBits[25] = '\x01';
  // An Ed25519 SubjectPublicKeyInfo: algorithm 1.3.101.112, 32 bytes of key.
  const std::string ed25519 = sequence(sequence("\x06\x03\x2b\x65\x70") + element('\x03', '\0' + repeat(32, '\x42')));
  std::string spaced = text;
  spaced.insert(12, " ");
  struct Case {
    const char* name;
    std::string text;
    std::string why;
    Match match = Match::Whole;
  };
  const Case cases[] = {
      {"empty", "", "the text is empty"},
      {"white space only", " \r\n", "the text is empty"},
      {"a space inside", spaced, "invalid base64: its length 125 is not a multiple of 4"},
      {"not base64", "kaldo-release-key!", "invalid base64: ", Match::Prefix},
      {"PEM armour", "-----BEGIN PUBLIC KEY-----\n" + text + "\n-----END PUBLIC KEY-----\n",
       "invalid base64: ", Match::Prefix},
      {"compressed point", signingFixture("key-compressed.pub"),
       "its point is compressed; the uncompressed form is needed"},
      {"hybrid point", base64Encode(hybrid), "its point is not an uncompressed P-256 point"},
      {"P-384", signingFixture("p384.pub"), "its curve is not P-256"},
      {"Ed25519", base64Encode(ed25519), "it is not an ECDSA key"},
      {"a trailing byte", base64Encode(der + '\0'), "bytes follow the key"},
      {"cut short by a byte", base64Encode(der.substr(0, der.size() - 1)), "it is not a DER SubjectPublicKeyInfo"},
      {"long length form", base64Encode("\x30\x81" + der.substr(1)), "it is not a DER SubjectPublicKeyInfo"},
      {"unused bits in the BIT STRING", base64Encode(unusedBits),
       "it is not the DER SubjectPublicKeyInfo of a P-256 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto point = parsePublicKeyText(c.text);
    ASSERT_FALSE(point);
    const std::string want = "the release key is not an ECDSA P-256 public key: " + c.why;
    if (c.match == Match::Whole) {
      EXPECT_EQ(point.error().message(), want);
    } else {
      EXPECT_THAT(point.error().message(), ::testing::StartsWith(want));
    }
  }
}

TEST(EcdsaPrivateKeyPem, ReadsAndWritesOpensslsPkcs8FormByteForByte) {
  for (const char* name : {"key.pem", "other-key.pem"}) {
    SCOPED_TRACE(name);
    const std::string pem = signingFixture(name);
    auto key = parsePrivateKeyPem(pem);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->d.size(), 32u);
    EXPECT_EQ(privateKeyPem(*key), pem);
  }
  auto key = parsePrivateKeyPem(signingFixture("key.pem"));
  auto point = parsePublicKeyText(signingFixture("key.pub"));
  ASSERT_TRUE(key);
  ASSERT_TRUE(point);
  EXPECT_EQ(key->point.x, point->x);
  EXPECT_EQ(key->point.y, point->y);
}

TEST(EcdsaPrivateKeyPem, TakesOtherLineBreaksAndLineLengths) {
  const std::string pem = signingFixture("key.pem");
  const auto want = parsePrivateKeyPem(pem).value();
  std::string crlf;
  for (const char c : pem) crlf += c == '\n' ? "\r\n" : std::string(1, c);
  // The body in one line, and in lines of 76 characters.
  const std::size_t bodyAt = pem.find('\n') + 1;
  const std::size_t endAt = pem.find("-----END");
  std::string body;
  for (const char c : pem.substr(bodyAt, endAt - bodyAt)) {
    if (c != '\n') body += c;
  }
  std::string wrapped76;
  for (std::size_t i = 0; i < body.size(); i += 76) wrapped76 += body.substr(i, 76) + "\n";
  const std::string begin = pem.substr(0, bodyAt);
  const std::string end = pem.substr(endAt);
  for (const std::string& text : {crlf, "\n  " + pem + "\n\n", begin + body + "\n" + end, begin + wrapped76 + end}) {
    SCOPED_TRACE(text);
    auto key = parsePrivateKeyPem(text);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->d, want.d);
    EXPECT_EQ(key->point.x, want.point.x);
    EXPECT_EQ(key->point.y, want.point.y);
  }
}

TEST(EcdsaPrivateKeyPem, RefusesOtherKeysAndForms) {
  const std::string pem = signingFixture("key.pem");
  const std::string der = [&] {
    std::string body;
    for (const char c : pem.substr(28, pem.find("-----END") - 28)) {
      if (c != '\n') body += c;
    }
    return base64Decode(body).value();
  }();
  const auto armoured = [](std::string_view label, std::string_view bytes) {
    return fmt::format("-----BEGIN {0}-----\n{1}\n-----END {0}-----\n", label, base64Encode(bytes));
  };
  std::string ecLabel = pem;
  ecLabel.replace(ecLabel.find("BEGIN PRIVATE"), 13, "BEGIN EC PRIVATE");
  ecLabel.replace(ecLabel.find("END PRIVATE"), 11, "END EC PRIVATE");
  std::string spaced = pem;
  spaced.insert(40, " ");
  struct Case {
    const char* name;
    std::string text;
    std::string why;
    Match match = Match::Whole;
  };
  const Case cases[] = {
      {"empty", "", "it does not start with \"-----BEGIN PRIVATE KEY-----\""},
      {"a public key", signingFixture("key.pub"), "it does not start with \"-----BEGIN PRIVATE KEY-----\""},
      {"another label", ecLabel, "\"-----BEGIN EC PRIVATE KEY-----\" instead of \"-----BEGIN PRIVATE KEY-----\""},
      {"encrypted", signingFixture("key-encrypted.pem"), "it is encrypted; the key is needed without a password"},
      {"no end line", pem.substr(0, pem.find("-----END")), "it does not end with \"-----END PRIVATE KEY-----\""},
      {"text after the end line", pem + "kaldo\n", "it does not end with \"-----END PRIVATE KEY-----\""},
      {"begin line joined to the body", "-----BEGIN PRIVATE KEY-----" + pem.substr(28),
       "\"-----BEGIN PRIVATE KEY-----\" is not a line of its own"},
      {"end line joined to the body", pem.substr(0, pem.find("\n-----END")) + pem.substr(pem.find("-----END")),
       "\"-----END PRIVATE KEY-----\" is not a line of its own"},
      {"a space in the body", spaced, "invalid base64: ", Match::Prefix},
      {"a header line", "-----BEGIN PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n" + pem.substr(28),
       "invalid base64: ", Match::Prefix},
      {"P-384", signingFixture("p384-key.pem"), "its curve is not P-256"},
      {"Ed25519", signingFixture("ed25519-key.pem"), "it is not an ECDSA key"},
      {"no public point", signingFixture("key-no-public.pem"),
       "it is not in the PKCS#8 form of a P-256 key with its public point that OpenSSL writes"},
      {"a trailing byte", armoured("PRIVATE KEY", der + '\0'), "bytes follow the key"},
      {"cut short by a byte", armoured("PRIVATE KEY", der.substr(0, der.size() - 1)), "it is not a DER PKCS#8 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parsePrivateKeyPem(c.text);
    ASSERT_FALSE(key);
    const std::string want = "private key is not a PEM P-256 key: " + c.why;
    if (c.match == Match::Whole) {
      EXPECT_EQ(key.error().message(), want);
    } else {
      EXPECT_THAT(key.error().message(), ::testing::StartsWith(want));
    }
  }
}

}  // namespace
}  // namespace updater::crypto::ecdsa
