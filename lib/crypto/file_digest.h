#pragma once

#include <string>

#include "base/error.h"
#include "platform/file_system.h"

// SHA-256 digests of whole files, read as a stream through a fixed buffer.
namespace updater::crypto {

// The SHA-256 digest of the file's whole content as 64 lower-case
// hexadecimal digits, read as a stream through a fixed buffer. Errors of
// opening and reading come back unchanged.
Expected<std::string> sha256File(const std::string& path);
// The same for a file that is open already, from its first byte whatever
// its current position; it stays open.
Expected<std::string> sha256File(platform::File& file);
// The digest's 32 bytes, for a signature over the file.
Expected<std::string> sha256FileDigest(platform::File& file);

}  // namespace updater::crypto
