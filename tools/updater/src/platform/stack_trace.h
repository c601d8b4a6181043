#pragma once

#include <string>

namespace updater::platform {

// The frames of the calling thread, innermost first, one per line.
std::string currentStackTrace();

}  // namespace updater::platform
