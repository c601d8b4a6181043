#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace updater {

// The SHA-256 digest of the file's whole content as 64 lower-case
// hexadecimal digits, read as a stream through a fixed buffer. Errors of
// opening and reading come back unchanged.
Expected<std::string> sha256File(const std::string& path);

// The user's message for the last error of a download that failed after
// `attempts` attempts: what most likely went wrong, judged from the error's
// text without regard to letter case (the address, a refused connection, a
// timeout, a private or missing object), then the error's own text. The
// result carries only the message; no error gives none.
std::optional<Error> classifyDownloadError(const Error* error, std::int64_t attempts);

}  // namespace updater
