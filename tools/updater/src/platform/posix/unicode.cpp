#include "platform/unicode.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace updater::platform {

std::string toLower(std::string_view s) {
  // One C.UTF-8 locale object for the process, independent of the user's.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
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

}  // namespace updater::platform
