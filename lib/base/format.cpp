#include "base/format.h"

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace updater {

namespace {

// Writes the fraction of v / 10^prec (".12345") in front of end, without
// trailing zeros and without the point when the fraction is zero. Returns
// the new start and leaves the integer part in v.
char* putFraction(char* end, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* putInteger(char* end, std::uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

struct Range {
  char32_t first, last;
};

// Runes that Go's strconv.IsPrint rejects above U+00FF, as far as a short
// list can tell: space separators, format characters, private use,
// noncharacters and the unassigned blocks that are certain to stay so.
// Kept sorted; everything outside counts as printable.
constexpr std::array kNotPrintable{
    Range{0x0600, 0x0605},    // Arabic number signs
    Range{0x061C, 0x061C},    // Arabic letter mark
    Range{0x06DD, 0x06DD},    // Arabic end of ayah
    Range{0x070F, 0x070F},    // Syriac abbreviation mark
    Range{0x1680, 0x1680},    // Ogham space mark
    Range{0x180E, 0x180E},    // Mongolian vowel separator
    Range{0x2000, 0x200F},    // spaces, zero-width characters, LRM/RLM
    Range{0x2028, 0x202F},    // line/paragraph separators, embeddings, NNBSP
    Range{0x205F, 0x206F},    // medium space, invisible operators, isolates
    Range{0x3000, 0x3000},    // ideographic space
    Range{0xE000, 0xF8FF},    // private use
    Range{0xFDD0, 0xFDEF},    // noncharacters
    Range{0xFEFF, 0xFEFF},    // byte order mark
    Range{0xFFF0, 0xFFFB},    // unassigned, interlinear annotation
    Range{0x110BD, 0x110BD},  // Kaithi number sign
    Range{0x1D173, 0x1D17A},  // musical formatting
    Range{0x40000, 0xDFFFF},  // unassigned planes 4 to 13
    Range{0xE0000, 0xE00FF},  // tags
    Range{0xE01F0, 0x10FFFF}, // rest of plane 14, private use planes
};

bool isPrint(char32_t r) {
  // Latin-1 decides by itself: C0, DEL, C1, NBSP and the soft hyphen are
  // the only non-printable runes there.
  if (r <= 0xFF) return (r >= 0x20 && r <= 0x7E) || (r >= 0xA1 && r != 0xAD);
  // U+xFFFE and U+xFFFF are noncharacters in every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const Range& range : kNotPrintable) {
    if (r < range.first) return true;
    if (r <= range.last) return false;
  }
  return true;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string goDuration(std::chrono::nanoseconds d) {
  // Built from the end of the buffer backwards, like the digits come out.
  std::array<char, 32> buf{};
  char* const end = buf.data() + buf.size();
  char* w = end;
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  // Unsigned negation also covers the minimum int64 value.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) u = 0 - u;

  constexpr std::uint64_t kMicrosecond = 1'000;
  constexpr std::uint64_t kMillisecond = 1'000'000;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    // Below one second the unit shrinks so that a digit leads: "1.5µs".
    int prec = 0;
    *--w = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      *--w = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      *--w = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = putFraction(w, u, prec);
    w = putInteger(w, u);
  } else {
    *--w = 's';
    w = putFraction(w, u, 9);
    w = putInteger(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = putInteger(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = putInteger(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < s.size();) {
    const utf8::Decoded d = utf8::decode(s, pos);
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[pos]), 2);
      pos += 1;
      continue;
    }
    pos += d.size;
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrint(r)) {
      utf8::append(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Go writes the ASCII controls as bytes, the rest as runes.
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string_view boolText(bool b) { return b ? "true" : "false"; }

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string errorText(const Error* error) { return error == nullptr ? "<nil>" : error->message(); }

}  // namespace updater
