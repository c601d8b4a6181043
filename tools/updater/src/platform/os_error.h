#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace updater::platform {

// An error for an operating-system code (errno on Linux, a Win32 last-error
// code on Windows) with the system's own text: "op path: text", or "op: text"
// when there is no path.
Error osError(std::string_view op, std::string_view path, std::int64_t code);

// The same for the calling thread's last error (errno / GetLastError()).
Error lastOsError(std::string_view op, std::string_view path = {});

// The system's text for a code, without trailing line breaks.
std::string osErrorText(std::int64_t code);

// What a code means to callers (not found, access denied, ...).
ErrorKind osErrorKind(std::int64_t code);

}  // namespace updater::platform
