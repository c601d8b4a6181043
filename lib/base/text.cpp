#include "base/text.h"

#include <cstddef>

#include "base/utf8.h"

namespace updater {

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Decodes the rune that ends at s[end - 1]. Bytes that do not end a valid
// sequence come back one at a time as invalid, like the forward decoder.
utf8::Decoded decodeLast(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && isContinuation(s[start])) --start;
  const utf8::Decoded d = utf8::decode(s, start);
  if (d.valid && start + d.size == end) return d;
  return {utf8::kReplacement, 1, false};
}

void appendUtf16(std::u16string& out, char32_t rune) {
  if (rune < 0x10000) {
    out.push_back(static_cast<char16_t>(rune));
    return;
  }
  rune -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (rune >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (rune & 0x3FF)));
}

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

bool isUnicodeSpace(char32_t rune) {
  switch (rune) {
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return (rune >= 0x0009 && rune <= 0x000D) || (rune >= 0x2000 && rune <= 0x200A);
  }
}

std::string asciiUpper(std::string_view s) {
  std::string upper(s);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string asciiLower(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const utf8::Decoded d = utf8::decode(s, begin);
    if (!d.valid || !isUnicodeSpace(d.rune)) break;
    begin += d.size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const utf8::Decoded d = decodeLast(s.substr(begin), end - begin);
    if (!d.valid || !isUnicodeSpace(d.rune)) break;
    end -= d.size;
  }
  return s.substr(begin, end - begin);
}

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const utf8::Decoded d = utf8::decode(s, pos);
    appendUtf16(out, d.rune);  // kReplacement when invalid
    pos += d.size;
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    if (isHighSurrogate(u) && i + 1 < s.size() && isLowSurrogate(s[i + 1])) {
      const char32_t rune = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                            (static_cast<char32_t>(s[i + 1]) - 0xDC00);
      utf8::append(out, rune);
      ++i;
    } else {
      utf8::append(out, u);  // an unpaired surrogate turns into U+FFFD there
    }
  }
  return out;
}

}  // namespace updater
