#include "crypto/signature_encoding.h"

#include <optional>

#include "base/base64.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "crypto/signature.h"

namespace updater::crypto::ecdsa {

namespace {

using namespace std::string_view_literals;

// DER content of the object identifiers id-ecPublicKey (1.2.840.10045.2.1)
// and prime256v1 (1.2.840.10045.3.1.7).
constexpr auto kEcPublicKeyOid = "\x2a\x86\x48\xce\x3d\x02\x01"sv;
constexpr auto kP256Oid = "\x2a\x86\x48\xce\x3d\x03\x01\x07"sv;

// SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 },
// BIT STRING { 0 unused bits, 04 X Y } }.
constexpr auto kSpkiPrefix =
    "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07\x03\x42\x00\x04"sv;
constexpr std::size_t kSpkiSize = kSpkiPrefix.size() + 2 * kScalarSize;

// PrivateKeyInfo: SEQUENCE { INTEGER 0, SEQUENCE { id-ecPublicKey,
// prime256v1 }, OCTET STRING { ECPrivateKey: SEQUENCE { INTEGER 1,
// OCTET STRING d, [1] { BIT STRING { 0 unused bits, 04 X Y } } } } }.
constexpr auto kPkcs8Prefix =
    "\x30\x81\x87\x02\x01\x00\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"
    "\x04\x6d\x30\x6b\x02\x01\x01\x04\x20"sv;
constexpr auto kPkcs8PointPrefix = "\xa1\x44\x03\x42\x00\x04"sv;
constexpr std::size_t kPkcs8Size = kPkcs8Prefix.size() + kScalarSize + kPkcs8PointPrefix.size() + 2 * kScalarSize;

constexpr auto kPemBegin = "-----BEGIN PRIVATE KEY-----"sv;
constexpr auto kPemEnd = "-----END PRIVATE KEY-----"sv;
constexpr std::size_t kPemLineLength = 64;

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kObjectIdentifier = 0x06;

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// One DER element: its tag and contents.
struct Element {
  unsigned char tag = 0;
  std::string_view content;
};

// Reads the element at the front of `in` and drops it from there. DER
// lengths only: definite and minimal; none of these structures needs more
// than two length bytes.
Expected<Element> readElement(std::string_view& in) {
  if (in.size() < 2) return fail("it is cut short");
  Element element;
  element.tag = static_cast<unsigned char>(in[0]);
  const auto first = static_cast<unsigned char>(in[1]);
  std::size_t header = 2;
  std::size_t length = first;
  if (first >= 0x80) {
    const std::size_t count = first & 0x7F;
    if (count == 0 || count > 2) return fail("a length is not in DER form");
    if (in.size() < 2 + count) return fail("it is cut short");
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | static_cast<unsigned char>(in[2 + i]);
    if (length < 0x80 || static_cast<unsigned char>(in[2]) == 0) return fail("a length is not in minimal DER form");
    header += count;
  }
  if (in.size() - header < length) return fail("it is cut short");
  element.content = in.substr(header, length);
  in.remove_prefix(header + length);
  return element;
}

// Reads an element of the given tag, nullopt for anything else.
std::optional<std::string_view> readTagged(std::string_view& in, unsigned char tag) {
  std::string_view rest = in;
  auto element = readElement(rest);
  if (!element || element->tag != tag) return std::nullopt;
  in = rest;
  return element->content;
}

// Why an AlgorithmIdentifier at the front of `in` is not P-256's, or
// nullopt when it is. `in` is left after it.
std::optional<std::string> algorithmFault(std::string_view& in) {
  auto algorithm = readTagged(in, kSequence);
  if (!algorithm) return std::nullopt;
  auto oid = readTagged(*algorithm, kObjectIdentifier);
  if (!oid) return std::nullopt;
  if (*oid != kEcPublicKeyOid) return "it is not an ECDSA key";
  auto curve = readTagged(*algorithm, kObjectIdentifier);
  if (!curve || *curve != kP256Oid) return "its curve is not P-256";
  return std::nullopt;
}

// Why `der` is not the SubjectPublicKeyInfo of an uncompressed P-256 point,
// for a key that does not match the template.
std::string spkiFault(std::string_view der) {
  std::string_view in = der;
  auto outer = readElement(in);
  if (!outer || outer->tag != kSequence) return "it is not a DER SubjectPublicKeyInfo";
  std::string_view body = outer->content;
  if (auto fault = algorithmFault(body)) return *fault;
  if (auto bits = readTagged(body, kBitString); bits && bits->size() >= 2 && (*bits)[0] == 0) {
    const char form = (*bits)[1];
    if (form == 0x02 || form == 0x03) return "its point is compressed; the uncompressed form is needed";
    if (form != 0x04 || bits->size() != 1 + 1 + 2 * kScalarSize) return "its point is not an uncompressed P-256 point";
  }
  if (!in.empty()) return "bytes follow the key";
  return "it is not the DER SubjectPublicKeyInfo of a P-256 key";
}

// Why `der` is not the PKCS#8 template, for a key that does not match it.
std::string pkcs8Fault(std::string_view der) {
  std::string_view in = der;
  auto outer = readElement(in);
  if (!outer || outer->tag != kSequence) return "it is not a DER PKCS#8 key";
  std::string_view body = outer->content;
  if (!readTagged(body, kInteger)) return "it is not a DER PKCS#8 key";
  if (auto fault = algorithmFault(body)) return *fault;
  if (!in.empty()) return "bytes follow the key";
  return "it is not in the PKCS#8 form of a P-256 key with its public point that OpenSSL writes";
}

// The INTEGER `name` at the front of `in` as kScalarSize big-endian bytes.
Expected<std::string> readScalar(std::string_view& in, std::string_view name) {
  auto element = readElement(in);
  if (!element) return fail(fmt::format("{}: {}", name, element.error().message()));
  if (element->tag != kInteger) return fail(fmt::format("{} is not an INTEGER", name));
  std::string_view value = element->content;
  if (value.empty()) return fail(fmt::format("{} is an INTEGER without content", name));
  if (static_cast<unsigned char>(value[0]) & 0x80) return fail(fmt::format("{} is negative", name));
  if (value.size() > 1 && value[0] == 0) {
    if (!(static_cast<unsigned char>(value[1]) & 0x80)) {
      return fail(fmt::format("{} is not in minimal DER form (a needless leading zero byte)", name));
    }
    value.remove_prefix(1);
  }
  if (value.size() > kScalarSize) return fail(fmt::format("{} is longer than {} bytes", name, kScalarSize));
  return std::string(kScalarSize - value.size(), '\0') + std::string(value);
}

// The DER INTEGER of a non-negative big-endian number.
std::string derInteger(std::string_view value) {
  while (value.size() > 1 && value[0] == 0) value.remove_prefix(1);
  std::string content;
  if (static_cast<unsigned char>(value[0]) & 0x80) content += '\0';
  content += value;
  return std::string{static_cast<char>(kInteger), static_cast<char>(content.size())} + content;
}

}  // namespace

Error publicKeyError(std::string_view why) {
  return Error(fmt::format("the release key is not an ECDSA P-256 public key: {}", why));
}

Error privateKeyError(std::string_view why) {
  return Error(fmt::format("private key is not a PEM P-256 key: {}", why));
}

Error signatureFormatError(std::string_view why) {
  return Error(fmt::format("signature is not a DER ECDSA signature: {}", why));
}

Error signatureMismatchError() { return Error("signature does not match the data and key"); }

std::string subjectPublicKeyInfo(const PublicPoint& point) { return std::string(kSpkiPrefix) + point.x + point.y; }

std::string publicKeyText(const PublicPoint& point) { return base64Encode(subjectPublicKeyInfo(point)); }

Expected<PublicPoint> parsePublicKeyText(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return fail(publicKeyError("the text is empty"));
  auto der = base64Decode(text);
  if (!der) return fail(publicKeyError(der.error().message()));
  if (der->size() != kSpkiSize || !startsWith(*der, kSpkiPrefix)) return fail(publicKeyError(spkiFault(*der)));
  const std::string_view coordinates = std::string_view(*der).substr(kSpkiPrefix.size());
  return PublicPoint{std::string(coordinates.substr(0, kScalarSize)), std::string(coordinates.substr(kScalarSize))};
}

std::string privateKeyPem(const PrivateKey& key) {
  const std::string der =
      std::string(kPkcs8Prefix) + key.d + std::string(kPkcs8PointPrefix) + key.point.x + key.point.y;
  const std::string body = base64Encode(der);
  std::string pem = std::string(kPemBegin) + '\n';
  for (std::size_t i = 0; i < body.size(); i += kPemLineLength) {
    pem += body.substr(i, kPemLineLength);
    pem += '\n';
  }
  return pem + std::string(kPemEnd) + '\n';
}

Expected<PrivateKey> parsePrivateKeyPem(std::string_view pem) {
  std::string_view text = trimSpace(pem);
  if (!startsWith(text, kPemBegin)) {
    if (startsWith(text, "-----BEGIN ENCRYPTED PRIVATE KEY-----")) {
      return fail(privateKeyError("it is encrypted; the key is needed without a password"));
    }
    if (startsWith(text, "-----BEGIN ")) {
      const std::string_view label = text.substr(0, text.find('\n'));
      return fail(privateKeyError(fmt::format("\"{}\" instead of \"{}\"", trimSpace(label), kPemBegin)));
    }
    return fail(privateKeyError(fmt::format("it does not start with \"{}\"", kPemBegin)));
  }
  text.remove_prefix(kPemBegin.size());
  if (text.size() < kPemEnd.size() || text.substr(text.size() - kPemEnd.size()) != kPemEnd) {
    return fail(privateKeyError(fmt::format("it does not end with \"{}\"", kPemEnd)));
  }
  text.remove_suffix(kPemEnd.size());
  // The armour's lines end in LF or CRLF; the body is base64 across lines.
  if (!startsWith(text, "\n") && !startsWith(text, "\r\n")) {
    return fail(privateKeyError(fmt::format("\"{}\" is not a line of its own", kPemBegin)));
  }
  if (!text.ends_with('\n')) return fail(privateKeyError(fmt::format("\"{}\" is not a line of its own", kPemEnd)));
  std::string body;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    body += line;
  }
  auto der = base64Decode(body);
  if (!der) return fail(privateKeyError(der.error().message()));
  const std::size_t pointAt = kPkcs8Prefix.size() + kScalarSize;
  if (der->size() != kPkcs8Size || !startsWith(*der, kPkcs8Prefix) ||
      der->substr(pointAt, kPkcs8PointPrefix.size()) != kPkcs8PointPrefix) {
    return fail(privateKeyError(pkcs8Fault(*der)));
  }
  const std::string_view bytes = *der;
  const std::size_t xAt = pointAt + kPkcs8PointPrefix.size();
  return PrivateKey{std::string(bytes.substr(kPkcs8Prefix.size(), kScalarSize)),
                    {std::string(bytes.substr(xAt, kScalarSize)), std::string(bytes.substr(xAt + kScalarSize))}};
}

Expected<std::string> rawSignatureOf(std::string_view der) {
  if (der.empty()) return fail(signatureFormatError("it is empty"));
  std::string_view in = der;
  auto sequence = readElement(in);
  if (!sequence) return fail(signatureFormatError(sequence.error().message()));
  if (sequence->tag != kSequence) return fail(signatureFormatError("it is not a SEQUENCE"));
  if (!in.empty()) return fail(signatureFormatError("bytes follow its SEQUENCE"));
  std::string_view body = sequence->content;
  auto r = readScalar(body, "r");
  if (!r) return fail(signatureFormatError(r.error().message()));
  auto s = readScalar(body, "s");
  if (!s) return fail(signatureFormatError(s.error().message()));
  if (!body.empty()) return fail(signatureFormatError("its SEQUENCE holds more than r and s"));
  return *r + *s;
}

std::string derSignatureOf(std::string_view raw) {
  const std::string content = derInteger(raw.substr(0, kScalarSize)) + derInteger(raw.substr(kScalarSize));
  return std::string{static_cast<char>(kSequence), static_cast<char>(content.size())} + content;
}

}  // namespace updater::crypto::ecdsa

namespace updater::crypto {
namespace {

Expected<std::string> sha256Of(std::string_view data) {
  auto hash = Sha256::create();
  if (!hash) return fail(hash.error());
  if (auto updated = hash->update(data); !updated) return fail(updated.error());
  return hash->finish();
}

}  // namespace

// Both systems sign and check a digest; the data's own is taken here.
Expected<std::string> signData(std::string_view privateKeyPem, std::string_view data) {
  auto digest = sha256Of(data);
  if (!digest) return fail(digest.error());
  return signDigest(privateKeyPem, *digest);
}

Status verifySignature(std::string_view publicKey, std::string_view data, std::string_view signature) {
  auto digest = sha256Of(data);
  if (!digest) return fail(digest.error());
  return verifyDigestSignature(publicKey, *digest, signature);
}

}  // namespace updater::crypto
