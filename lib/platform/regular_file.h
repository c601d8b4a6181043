#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

// Small files that the updater keeps beside an installation, where anyone
// who can write to the folder may have put a link, a folder or a pipe under
// the name: read only as the regular files they should be, and written only
// where nothing is.
namespace updater::platform {

// The whole content of the regular file at `path`, at most `limit` bytes.
// Nothing there fails with NotFound. A symbolic link or junction is refused,
// never followed, and a folder, a named pipe, a socket or a device is
// refused without being opened for reading: what is at the path is looked
// at first, then it is opened without following a link (on Linux also
// without waiting for a writer, should a pipe have taken its place) and the
// open file is looked at again. A file longer than `limit` is refused before
// it is read.
Expected<std::string> readRegularFile(const std::string& path, std::size_t limit);

// Writes `data` into a new regular file at `path` and flushes it to the
// disk. Anything already there, a link that leads nowhere included, fails
// with AlreadyExists: nothing is followed or replaced. Permission `mode`
// less the umask on Linux; on Windows ordinary attributes and the access
// the folder passes on.
Status writeNewFile(const std::string& path, std::string_view data, std::uint32_t mode = 0644);

}  // namespace updater::platform
