#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace updater::platform::win32 {

// The entries of a directory as the listing describes them (name,
// attributes, size, reparse tag), "." and ".." left out, unsorted. A listing
// cut short is an error, not a smaller folder.
Expected<std::vector<WIN32_FIND_DATAW>> findEntries(const std::string& dir);

}  // namespace updater::platform::win32
