#pragma once

#include <string>
#include <string_view>

namespace updater::platform {

// Each call is one write. A Windows console receives the text as UTF-16
// (so Cyrillic shows correctly); a redirected stream receives the bytes.
// False when the write failed.
bool writeStdout(std::string_view text);
bool writeStderr(std::string_view text);

// Reads standard input up to and including the next line feed, or to the
// end of input or an error. Returns what was read, without the line feed.
std::string readStdinLine();

}  // namespace updater::platform
