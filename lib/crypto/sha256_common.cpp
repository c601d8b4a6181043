#include "crypto/sha256.h"

namespace updater::crypto {

Expected<std::string> Sha256::finishHex() {
  auto digest = finish();
  if (!digest) return fail(digest.error());
  return lowerHex(*digest);
}

std::string lowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

}  // namespace updater::crypto
