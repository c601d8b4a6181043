#pragma once

#include <string>
#include <string_view>

namespace updater::platform {

// Unicode lower-case mapping of UTF-8 text (Latin, Cyrillic, Greek, ...).
std::string toLower(std::string_view s);

// True when the texts are equal under Unicode simple case folding, as names
// of files and processes compare on Windows ("KALDO.exe" and "kaldo.EXE").
bool equalFold(std::string_view a, std::string_view b);

}  // namespace updater::platform
