#pragma once

#include <string>
#include <string_view>

namespace updater {

// The absolute, cleaned form of a path that the system accepts beyond the
// classic 260-character limit: on Windows a local path of 260 bytes or more
// (counted in UTF-8) gets the \\?\ prefix; UNC and device paths, and paths
// that already carry the prefix, stay as they are. On Linux the path is only
// made absolute and clean. When it cannot be made absolute, the input comes
// back unchanged.
std::string longPath(const std::string& path);

// The Windows rule on an absolute, clean path: the \\?\ prefix for a local
// path of 260 bytes or more. Pure, so that both builds test it.
std::string windowsLongPathForm(std::string_view absolutePath);

}  // namespace updater
