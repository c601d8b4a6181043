#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Plain descriptor I/O shared by the console, the files and the crash
// handler; async-signal-safe.
namespace updater::platform::posix {

// Writes all n bytes, continuing after short writes and interruptions.
// False on failure, with errno telling why.
inline bool writeAll(int fd, const char* s, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads and drops input up to and including the next line feed, or to the
// end of input or an error.
inline void skipLine(int fd) {
  char c = 0;
  for (;;) {
    const ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || c == '\n') return;
  }
}

}  // namespace updater::platform::posix
