#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace updater {
namespace {

using namespace std::string_view_literals;

// RFC 4648's vectors (every padding length), the two characters beyond the
// letters and digits, and bytes that need all eight bits.
TEST(Base64, EncodesAndDecodesTheStandardAlphabetWithPadding) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {"\x00"sv, "AA=="},
      {"\x00\x00\x00"sv, "AAAA"},
      {"\xff\xff\xff\xff", "/////w=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    auto decoded = base64Decode(c.text);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64, EveryByteValueSurvivesARoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string part = bytes.substr(cut);
    auto decoded = base64Decode(base64Encode(part));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, part);
  }
}

// Only the exact text the encoder writes is read: anything else may be a
// different key or signature that some other reader would take.
TEST(Base64, RefusesAnythingButTheCanonicalForm) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"Zg=", "invalid base64: its length 3 is not a multiple of 4"},
      {"Zg", "invalid base64: its length 2 is not a multiple of 4"},
      {"Zm9vYmFy\n", "invalid base64: its length 9 is not a multiple of 4"},
      {"Zm 9", "invalid base64: byte 0x20 at offset 2"},
      {"Zm9\nYmFy", "invalid base64: byte 0x0a at offset 3"},
      {"Zm9v\r\nYm9v", "invalid base64: its length 10 is not a multiple of 4"},
      {"Zm9v\x00YmE"sv, "invalid base64: byte 0x00 at offset 4"},
      {"Zm9\xc3\xa9YmF", "invalid base64: byte 0xc3 at offset 3"},
      // The URL-safe alphabet.
      {"-_-_", "invalid base64: '-' at offset 0"},
      {"+/_/", "invalid base64: '_' at offset 2"},
      // Padding anywhere but at the end, or too much of it.
      {"Zg==Zm8=", "invalid base64: padding '=' at offset 2 before the end"},
      {"Z===", "invalid base64: padding '=' at offset 1 before the end"},
      {"====", "invalid base64: padding '=' at offset 0 before the end"},
      {"=Zm9", "invalid base64: padding '=' at offset 0 before the end"},
      // Bits after the last byte must be zero, or two texts would decode to
      // the same bytes ("Zg==" and "Zm8=" are the canonical ones).
      {"Zh==", "invalid base64: non-zero bits after the last byte"},
      {"Zv==", "invalid base64: non-zero bits after the last byte"},
      {"Zm9=", "invalid base64: non-zero bits after the last byte"},
      {"Zm+=", "invalid base64: non-zero bits after the last byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = base64Decode(c.text);
    ASSERT_FALSE(decoded) << "decoded to " << decoded->size() << " bytes";
    EXPECT_EQ(decoded.error().message(), c.message);
  }
}

}  // namespace
}  // namespace updater
