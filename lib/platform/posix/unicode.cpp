#include "platform/unicode.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace updater::platform {

namespace {

// One C.UTF-8 locale object for the process, independent of the user's.
locale_t utf8Locale() {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8;
}

}  // namespace

std::string toLower(std::string_view s) {
  const locale_t utf8 = utf8Locale();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = utf8::decode(s, i);
    if (!d.valid) {
      out.append(s.substr(i, d.size));  // keep bytes that are not UTF-8
    } else if (utf8 != static_cast<locale_t>(nullptr)) {
      utf8::append(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.rune), utf8)));
    } else {
      utf8::append(out, d.rune < 0x80 ? static_cast<char32_t>(towlower(static_cast<wint_t>(d.rune))) : d.rune);
    }
    i += d.size;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  const locale_t utf8 = utf8Locale();
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto x = utf8::decode(a, i);
    const auto y = utf8::decode(b, j);
    if (!x.valid || !y.valid) {
      // Bytes that are not UTF-8 match only themselves.
      if (a.substr(i, x.size) != b.substr(j, y.size)) return false;
    } else if (x.rune != y.rune) {
      if (utf8 == static_cast<locale_t>(nullptr)) return false;
      // Runes of one folding orbit share their upper or their lower case
      // (K, k and the Kelvin sign; S, s and the long s; the three sigmas).
      const auto wx = static_cast<wint_t>(x.rune), wy = static_cast<wint_t>(y.rune);
      if (towupper_l(wx, utf8) != towupper_l(wy, utf8) && towlower_l(wx, utf8) != towlower_l(wy, utf8)) {
        return false;
      }
    }
    i += x.size;
    j += y.size;
  }
  return i == a.size() && j == b.size();
}

}  // namespace updater::platform
