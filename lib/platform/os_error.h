#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace updater::platform {

// An error for an operating-system code (errno on Linux, a Win32 last-error
// code on Windows) with the system's own text: "op path: text", or "op: text"
// when there is no path.
Error osError(std::string_view op, std::string_view path, std::int64_t code);
// The same for an operation on two paths: "op from to: text" (a rename).
Error osError(std::string_view op, std::string_view from, std::string_view to, std::int64_t code);

// The same for the calling thread's last error (errno / GetLastError()).
Error lastOsError(std::string_view op, std::string_view path = {});

// The system's text for a code, without trailing line breaks; looked up
// once per code.
std::string osErrorText(std::int64_t code);
// The system's own lookup behind osErrorText (each platform's).
std::string systemErrorText(std::int64_t code);

// What a code means to callers (not found, access denied, ...).
ErrorKind osErrorKind(std::int64_t code);

}  // namespace updater::platform
