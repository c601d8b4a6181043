/*
 * Lowercases text by way of wide characters and the invariant locale, so the result does not
 * depend on the user's language.
 */
#include "platform/unicode.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace updater::platform {

std::string toLower(std::string_view s) {
  if (s.empty()) return {};
  std::wstring w = win32::wide(s);
  // Without an output buffer this call only measures; if it fails, the text comes back with its
  // case unchanged.
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.c_str(), static_cast<int>(w.size()),
                              nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return std::string(s);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.c_str(), static_cast<int>(w.size()), out.data(), n,
                nullptr, nullptr, 0);
  return win32::narrow(out);
}

}  // namespace updater::platform
