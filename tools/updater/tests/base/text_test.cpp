#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace updater {
namespace {

// Byte and code-unit dumps, so that a failure shows what differs.
std::string hexUnits(unsigned value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
  return out + ' ';
}

std::string hex(std::string_view s) {
  std::string out;
  for (const char c : s) out += hexUnits(static_cast<unsigned char>(c), 2);
  return out;
}

std::string hex(std::u16string_view s) {
  std::string out;
  for (const char16_t u : s) out += hexUnits(u, 4);
  return out;
}

TEST(TextUnicodeSpace, AcceptsExactlyTheWhiteSpaceSet) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                             0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                             0x3000};
  for (const char32_t r : spaces) {
    SCOPED_TRACE(static_cast<unsigned>(r));
    EXPECT_TRUE(isUnicodeSpace(r));
  }
  // Neighbours of each range, and characters often mistaken for spaces
  // (zero-width space, word joiner, BOM).
  const char32_t others[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,     0x9F,
                             0xA1,   0x167F, 0x1681, 0x1FFF, 0x200B, 0x2027, 0x202A,   0x202E,
                             0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x110000, 0xFFFFFFFF};
  for (const char32_t r : others) {
    SCOPED_TRACE(static_cast<unsigned>(r));
    EXPECT_FALSE(isUnicodeSpace(r));
  }
}

TEST(TextTrimSpace, RemovesLeadingAndTrailingUnicodeSpaceOnly) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {"\t\n\v\f\r abc \r\n", "abc"},
      {" a b\tc ", "a b\tc"},
      {"\u00A0abc\u00A0", "abc"},
      {"\u3000Калдо 1.3\u3000", "Калдо 1.3"},
      {"\u2028x\u2029", "x"},
      {"\u0085\u1680\u2000\u200A\u202F\u205Fx y\u205F", "x y"},
      {"x\u00A0\u00A0y", "x\u00A0\u00A0y"},
      // Nothing but space.
      {" ", ""},
      {" \t\u00A0\u3000\u2028\n", ""},
      // Not White_Space.
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {"\uFEFFx", "\uFEFFx"},
      // Invalid bytes are not space and stop the trimming; in particular the
      // pieces of a space character are not space.
      {" \xFF x \xFF ", "\xFF x \xFF"},
      {" \xC2 ", "\xC2"},
      {" \xA0 ", "\xA0"},
      {"\xC2\xC2\xA0", "\xC2"},
      {"x \xE3\x80", "x \xE3\x80"},
      {"\x80\xE3\x80\x80", "\x80"},
      {"x\xC2\xA0\x80", "x\xC2\xA0\x80"},
      {" \xC0\xA0 ", "\xC0\xA0"},  // overlong U+0020
      {" \xE0\x82\xA0 ", "\xE0\x82\xA0"},  // overlong U+00A0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(hex(trimSpace(c.in)), hex(c.want));
  }
}

TEST(TextTrimSpace, ReturnsAViewIntoTheInput) {
  const std::string s = "\u3000 Калдо \t";
  const std::string_view got = trimSpace(s);
  EXPECT_EQ(got, "Калдо");
  EXPECT_EQ(got.data(), s.data() + 4);
}

TEST(TextAsciiUpper, OnlyAsciiLettersChange) {
  EXPECT_EQ(asciiUpper("nul.txt"), "NUL.TXT");
  EXPECT_EQ(asciiUpper("Com1 AZaz09[]`{}"), "COM1 AZAZ09[]`{}");
  // Other letters and the bytes of UTF-8 stay as they are.
  EXPECT_EQ(asciiUpper("lpt\u00b9 \u043f\u0440\u0438\u0432\u0435\u0442"), "LPT\u00b9 \u043f\u0440\u0438\u0432\u0435\u0442");
  EXPECT_EQ(asciiUpper(""), "");
}

TEST(TextAsciiLower, OnlyAsciiLettersChange) {
  EXPECT_EQ(asciiLower("HTTPS"), "https");
  EXPECT_EQ(asciiLower("Com1 AZaz09[]`{}@"), "com1 azaz09[]`{}@");
  // Other letters and the bytes of UTF-8 stay as they are.
  EXPECT_EQ(asciiLower("LPT\u00b9 \u041f\u0420\u0418"), "lpt\u00b9 \u041f\u0420\u0418");
  EXPECT_EQ(asciiLower(""), "");
}

TEST(TextUtf16, ConvertsValidTextBothWays) {
  struct Case {
    std::string_view utf8;
    std::u16string_view utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {std::string_view("a\0b", 3), std::u16string_view(u"a\0b", 3)},
      {"Обновление Калдо", u"Обновление Калдо"},
      {"\u007F\u0080\u07FF\u0800\uD7FF\uE000\uFFFD\uFFFF", u"\u007F\u0080\u07FF\u0800\uD7FF\uE000\uFFFD\uFFFF"},
      {"\U0001F600", u"\U0001F600"},
      {"ок \U0001F44D\U0001F3FD!", u"ок \U0001F44D\U0001F3FD!"},
      {"\U00010000\U0010FFFF", u"\U00010000\U0010FFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.utf8));
    EXPECT_EQ(hex(utf8ToUtf16(c.utf8)), hex(c.utf16));
    EXPECT_EQ(hex(utf16ToUtf8(c.utf16)), hex(c.utf8));
  }
  // Supplementary characters are surrogate pairs.
  EXPECT_EQ(utf8ToUtf16("\U0001F600"), (std::u16string{0xD83D, 0xDE00}));
  EXPECT_EQ(utf8ToUtf16("\U0010FFFF"), (std::u16string{0xDBFF, 0xDFFF}));
}

TEST(TextUtf16, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string_view in;
    std::u16string_view want;
  };
  // Each byte that does not start a valid sequence gives one U+FFFD, and
  // the valid text around it survives.
  const Case cases[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\x80", u"\uFFFD"},
      {"\xC2", u"\uFFFD"},
      {"\xE2\x82", u"\uFFFD\uFFFD"},
      {"\xE2\x82"
       "A",
       u"\uFFFD\uFFFDA"},
      {"\xF0\x9F\x98", u"\uFFFD\uFFFD\uFFFD"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},
      {"\xED\xA0\xBD\xED\xB8\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},  // CESU-8 pair
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"Ка\xD0ло", u"Ка\uFFFDло"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(hex(utf8ToUtf16(c.in)), hex(c.want));
  }
}

TEST(TextUtf16, UnpairedSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::u16string in;
    std::string_view want;
  };
  const Case cases[] = {
      {{0xD83D}, "\uFFFD"},
      {{0xDE00}, "\uFFFD"},
      {{u'a', 0xD83D, u'b'}, "a\uFFFDb"},
      {{u'a', 0xDC00}, "a\uFFFD"},
      {{0xDE00, 0xD83D}, "\uFFFD\uFFFD"},
      {{0xD83D, 0xD83D, 0xDE00}, "\uFFFD\U0001F600"},
      {{0xD83D, 0xDE00, 0xDE00}, "\U0001F600\uFFFD"},
      {{0xDBFF, u'\u0416'}, "\uFFFD\u0416"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(hex(utf16ToUtf8(c.in)), hex(c.want));
  }
}

}  // namespace
}  // namespace updater
