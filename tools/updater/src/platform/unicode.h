#pragma once

#include <string>
#include <string_view>

namespace updater::platform {

// Unicode lower-case mapping of UTF-8 text (Latin, Cyrillic, Greek, ...).
std::string toLower(std::string_view s);

}  // namespace updater::platform
