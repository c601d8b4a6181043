#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace updater::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t rune;     // kReplacement when the bytes are not valid UTF-8
  std::size_t size;  // bytes consumed, at least 1 when pos < s.size()
  bool valid;
};

// Decodes the UTF-8 sequence at s[pos]. An invalid or truncated sequence
// consumes one byte and yields kReplacement with valid == false; overlong
// forms and surrogates are invalid.
Decoded decode(std::string_view s, std::size_t pos);

// Whether every byte of `s` belongs to a valid UTF-8 sequence.
bool isValid(std::string_view s);

// Appends the UTF-8 form of a rune; invalid runes append U+FFFD.
void append(std::string& out, char32_t rune);

}  // namespace updater::utf8
