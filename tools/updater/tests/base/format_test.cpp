/*
 * Holds the text helpers to exact output. Durations and quoted strings must equal what Go's
 * Duration.String and strconv.Quote produce, while lists, booleans and errors have fixed spellings
 * of their own. The tests share no state, and the tables pair an input with its expected text, so
 * a new rule or edge case is one more row.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Below one second a single unit is used, with a decimal fraction if needed; from there on the
// text is built from hours, minutes and seconds. Once a larger unit appears, the smaller ones stay
// even when zero, so 3600 s gives 1h0m0s. Trailing zeros of a fraction go: 1'012'500'000 ns gives
// 1.0125s.
TEST(FormatDuration, MatchesGoDurationString) {
  struct Case {
    nanoseconds in;
    const char* want;
  };
  // Nothing is rounded up into the next unit: 999'999 ns stays 999.999 microseconds. The smallest
  // 64-bit value has no positive counterpart, so negating it as a signed number would overflow;
  // its text ends in 808 where the largest ends in 807.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00B5s"},
      {1500ns, "1.5\u00B5s"},
      {999'999ns, "999.999\u00B5s"},
      {1ms, "1ms"},
      {300ms, "300ms"},
      {450ms, "450ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1'012'500'000ns, "1.0125s"},
      {2s, "2s"},
      {59s + 999'999'999ns, "59.999999999s"},
      {60s, "1m0s"},
      {90s + 500ms, "1m30.5s"},
      {115s, "1m55s"},
      {120s, "2m0s"},
      {3600s, "1h0m0s"},
      {3600s + 1ns, "1h0m0.000000001s"},
      {3723s, "1h2m3s"},
      {100h, "100h0m0s"},
      {-1ns, "-1ns"},
      {-1500ns, "-1.5\u00B5s"},
      {-2s, "-2s"},
      {-(3723s + 250ms), "-1h2m3.25s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(goDuration(c.in), c.want) << c.in.count() << "ns";
  }
}

TEST(FormatQuote, MatchesGoStrconvQuote) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The row with a zero byte passes an explicit length, since a plain literal would end there. The
  // last row splits its literal after \xff because a hex escape swallows the hex digits that
  // follow, and the next letter is a "c".
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123 ~!@#$%^&*[]{}", R"("plain text 123 ~!@#$%^&*[]{}")"},
      {R"(C:\Program Files\KALDO)", R"("C:\\Program Files\\KALDO")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"'single'", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      // Other ASCII controls and DEL come out as bytes, not as runes.
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // Printable runes beyond ASCII stay as they are.
      {"Привет, мир", R"("Привет, мир")"},
      {"日本語", R"("日本語")"},
      {"caf\u00E9 \u00A1\u00FF", "\"caf\u00E9 \u00A1\u00FF\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},  // a real U+FFFD is printable
      {"e\u0301", "\"e\u0301\""},  // combining mark
      {"\U000E0100", "\"\U000E0100\""},  // variation selector
      // Bytes that are not valid UTF-8, one escape each.
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},              // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},        // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80" "ok", R"("\x80ok")"},
      // Runes that are not printable.
      {"\u0085", R"("\u0085")"},  // C1 control
      {"\u009f", R"("\u009f")"},
      {"\u00A0", R"("\u00a0")"},  // no-break space
      {"\u00AD", R"("\u00ad")"},  // soft hyphen
      {"\u1680", R"("\u1680")"},
      {"\u2000\u200A", R"("\u2000\u200a")"},
      {"\u200B\u200F", R"("\u200b\u200f")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u202E", R"("\u202e")"},
      {"\u202F\u205F", R"("\u202f\u205f")"},
      {"\u2060\u2066\u206F", R"("\u2060\u2066\u206f")"},
      {"\u3000", R"("\u3000")"},  // ideographic space
      {"\u0600\u061C\u06DD\u070F\u180E", R"("\u0600\u061c\u06dd\u070f\u180e")"},
      {"\uFEFF", R"("\ufeff")"},
      {"\uFFF9\uFFFB", R"("\ufff9\ufffb")"},
      {"\uE000\uF8FF", R"("\ue000\uf8ff")"},  // private use
      {"\uFDD0\uFDEF\uFFFE\uFFFF", R"("\ufdd0\ufdef\ufffe\uffff")"},  // noncharacters
      {"\U000110BD\U0001D173\U0001D17A", R"("\U000110bd\U0001d173\U0001d17a")"},
      {"\U0001FFFE\U0010FFFF", R"("\U0001fffe\U0010ffff")"},
      {"\U000E0001\U000E0020\U000E007F", R"("\U000e0001\U000e0020\U000e007f")"},
      {"\U000F0000\U00100000", R"("\U000f0000\U00100000")"},  // private use planes
      // Everything together, in order.
      {"a\t\u0431\xff" "c\u00A0\"", R"("a\t)" "\u0431" R"(\xffc\u00a0\"")"},
  };
  for (const Case& c : cases) {
    // Many inputs are invisible or not valid text, so the message prints them in escaped form.
    EXPECT_EQ(goQuote(c.in), c.want) << "input bytes: " << testing::PrintToString(c.in);
  }
}

TEST(FormatText, ListsBooleansAndErrors) {
  struct ListCase {
    std::vector<std::string> in;
    const char* want;
  };
  // Elements are joined by one space and not quoted, so the text cannot be split back: "with
  // space" and "x" read like three elements, and two empty strings leave just the space.
  const ListCase lists[] = {
      {{}, "[]"},
      {{"a"}, "[a]"},
      {{"a", "b", "c"}, "[a b c]"},
      {{"", ""}, "[ ]"},
      {{"with space", "x"}, "[with space x]"},
  };
  for (const ListCase& c : lists) EXPECT_EQ(listText(c.in), c.want);

  EXPECT_EQ(boolText(true), "true");
  EXPECT_EQ(boolText(false), "false");

  // The error is passed by pointer so that null can stand for no error, which has its own text.
  EXPECT_EQ(errorText(nullptr), "<nil>");
  const Error plain("access is denied");
  EXPECT_EQ(errorText(&plain), "access is denied");
  // Wrapping puts the context and ": " before the message of the cause. The error kind does not
  // show in the text.
  const Error wrapped = Error::wrap("open C:\\x", Error("not found", ErrorKind::NotFound));
  EXPECT_EQ(errorText(&wrapped), "open C:\\x: not found");
}

}  // namespace
}  // namespace updater
