#pragma once

#include <string>
#include <string_view>

namespace updater {

// True for the Unicode White_Space set: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isUnicodeSpace(char32_t rune);

// The text without leading and trailing Unicode white space (UTF-8).
std::string_view trimSpace(std::string_view s);

// The ASCII letters a-z as capitals; every other byte (UTF-8 included) as
// it is. For names that Windows compares without regard to ASCII case.
std::string asciiUpper(std::string_view s);
// The same with A-Z as small letters: for schemes, header values and host
// names, which compare without regard to ASCII case.
std::string asciiLower(std::string_view s);

// UTF-8 <-> UTF-16 for the Win32 boundary. Invalid input (bad UTF-8,
// unpaired surrogates) becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view s);
std::string utf16ToUtf8(std::u16string_view s);

}  // namespace updater
