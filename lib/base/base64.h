#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace updater {

// Base64 with the standard alphabet and '=' padding (RFC 4648, section 4),
// on one line.
std::string base64Encode(std::string_view bytes);

// The bytes of `text`, which must be exactly what base64Encode writes: no
// white space or line breaks, a length that is a multiple of four, padding
// only at the end, and zero bits after the last byte. Anything else is an
// error that names the fault and where it is.
Expected<std::string> base64Decode(std::string_view text);

}  // namespace updater
