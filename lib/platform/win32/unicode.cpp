/*
 * Lowercases and compares UTF-8 text by way of UTF-16, with rules that don't depend on the user's
 * locale.
 */
#include "platform/unicode.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace updater::platform {

std::string toLower(std::string_view s) {
  if (s.empty()) return {};
  std::wstring w = win32::wide(s);
  // Without a buffer the call only returns the length needed; the source length is passed, so no
  // terminator is counted.
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.c_str(), static_cast<int>(w.size()),
                              nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return std::string(s);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.c_str(), static_cast<int>(w.size()), out.data(), n,
                nullptr, nullptr, 0);
  return win32::narrow(out);
}

bool equalFold(std::string_view a, std::string_view b) {
  // The comparison the file system and the process list use for names.
  const std::wstring wa = win32::wide(a), wb = win32::wide(b);
  // A failed comparison returns 0, not CSTR_EQUAL, and so counts as different.
  return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                              TRUE) == CSTR_EQUAL;
}

}  // namespace updater::platform
