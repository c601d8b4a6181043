#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace updater::utf8 {
namespace {

TEST(Utf8Decode, ValidSequencesAtTheLimitsOfEachLength) {
  struct Case {
    std::string_view bytes;
    char32_t rune;
  };
  const Case cases[] = {
      {std::string_view("\0", 1), 0x0},
      {"A", 0x41},
      {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},
      {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
      {"\xD0\x9A", 0x041A},  // Cyrillic capital Ka
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.rune));
    const Decoded d = decode(c.bytes, 0);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(static_cast<unsigned>(d.rune), static_cast<unsigned>(c.rune));
    EXPECT_EQ(d.size, c.bytes.size());
  }
}

TEST(Utf8Decode, InvalidSequencesConsumeOneByte) {
  struct Case {
    const char* what;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"lone continuation", "\x80"},
      {"lone continuation", "\xBF"},
      {"overlong 2-byte NUL", "\xC0\x80"},
      {"overlong 2-byte", "\xC1\xBF"},
      {"overlong 3-byte", "\xE0\x9F\xBF"},
      {"overlong 3-byte NUL", "\xE0\x80\x80"},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF"},
      {"high surrogate", "\xED\xA0\x80"},
      {"low surrogate", "\xED\xBF\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"5-byte form", "\xF8\x88\x80\x80\x80"},
      {"byte FE", "\xFE"},
      {"byte FF", "\xFF"},
      {"truncated 2-byte", "\xC2"},
      {"truncated 3-byte", "\xE0\xA0"},
      {"truncated 4-byte", "\xF0\x90\x80"},
      {"ASCII where a continuation belongs", "\xE2\x82"
                                             "A"},
      {"lead byte where a continuation belongs", "\xC2\xC2\x80"},
      {"sequence cut by the end of the view", std::string_view("\xD0\x9A", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded d = decode(c.bytes, 0);
    EXPECT_FALSE(d.valid);
    EXPECT_EQ(static_cast<unsigned>(d.rune), static_cast<unsigned>(kReplacement));
    EXPECT_EQ(d.size, 1u);
  }
}

TEST(Utf8Decode, DecodesAtAPositionAndStopsAtTheEnd) {
  const std::string_view s = "a\xD0\x9A\xF0\x9F\x98\x80";
  Decoded d = decode(s, 1);
  EXPECT_TRUE(d.valid);
  EXPECT_EQ(static_cast<unsigned>(d.rune), 0x041Au);
  EXPECT_EQ(d.size, 2u);
  d = decode(s, 3);
  EXPECT_TRUE(d.valid);
  EXPECT_EQ(static_cast<unsigned>(d.rune), 0x1F600u);
  EXPECT_EQ(d.size, 4u);
  d = decode(s, 2);  // inside the Cyrillic letter
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(d.size, 1u);

  d = decode(s, s.size());
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(d.size, 0u);
}

TEST(Utf8IsValid, OnlyWhenEveryByteBelongsToAValidSequence) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"KALDO-1.1 Обновление \xF0\x9F\x98\x80", true},
      {"name\xFF", false},
      {"\xD0", false},          // cut short
      {"\xC0\xAF", false},      // overlong "/"
      {"\xED\xA0\x80", false},  // a surrogate
      {"ok\xE2\x82\xACok", true},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::isValid(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST(Utf8Append, EncodesEachLengthAndReplacesInvalidRunes) {
  struct Case {
    char32_t rune;
    std::string_view bytes;
  };
  const Case cases[] = {
      {0x0, std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.rune));
    std::string out = "x";
    append(out, c.rune);
    EXPECT_EQ(out, "x" + std::string(c.bytes));
  }
}

TEST(Utf8RoundTrip, EveryScalarValueSurvivesAppendAndDecode) {
  std::string buf;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    buf.clear();
    append(buf, r);
    const std::size_t want = r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4;
    const Decoded d = decode(buf, 0);
    if (buf.size() != want || !d.valid || d.rune != r || d.size != want) {
      FAIL() << "rune " << static_cast<unsigned>(r) << ": " << buf.size() << " bytes, decoded "
             << static_cast<unsigned>(d.rune) << " size " << d.size << " valid " << d.valid;
    }
  }
}

}  // namespace
}  // namespace updater::utf8
