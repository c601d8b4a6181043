/*
 * Turns bytes into base64 text and back in 24-bit groups: three bytes on one side, four 6-bit
 * characters on the other. The encoder indexes kAlphabet and the decoder reads kValues, a reverse
 * table built from it at compile time, so the two cannot drift apart. The decoder stops at the
 * first fault with an error. Since it also checks the bits that padding leaves over, each byte
 * string has just one accepted text.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace updater {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of each byte, or -1 for a byte outside the alphabet.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

// A space falls outside the quoted range and shows as "byte 0x20", like control and non-ASCII
// bytes.
std::string describeByte(unsigned char c) {
  if (c >= 0x21 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02x}", c);
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte goes through unsigned char first: where char is signed, 0xFF would otherwise
    // extend its sign over the bytes beside it. "Man" gives 0x4D616E, split into 19, 22, 5 and 46,
    // which is "TWFu".
    const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    // One or two bytes are left, and the missing ones count as zero bits: "M" gives 0x4D0000, so
    // 19 and 16, written "TQ==".
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

Expected<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail(fmt::format("invalid base64: its length {} is not a multiple of 4", text.size()));
  }
  // Up to two '=' close the last group, and nothing else may be '='.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::size_t end = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::int8_t value = kValues[c];
    if (value < 0) {
      if (c == '=') return fail(fmt::format("invalid base64: padding '=' at offset {} before the end", i));
      return fail(fmt::format("invalid base64: {} at offset {}", describeByte(c), i));
    }
    group = group << 6 | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
    }
  }
  if (padding == 2) {
    // Two characters: 12 bits for one byte; the low 4 must be zero.
    if ((group & 0x0F) != 0) return fail("invalid base64: non-zero bits after the last byte");
    // For "TQ==" the group is 19 << 6 | 16 = 1232, and 1232 >> 4 = 77, the byte 'M'.
    out += static_cast<char>(group >> 4);
  } else if (padding == 1) {
    // Three characters: 18 bits for two bytes; the low 2 must be zero.
    if ((group & 0x03) != 0) return fail("invalid base64: non-zero bits after the last byte");
    out += static_cast<char>(group >> 10);
    out += static_cast<char>((group >> 2) & 0xFF);
  }
  return out;
}

}  // namespace updater
