/*
 * Serves the standard streams through descriptors 0 to 2.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/fd_io.h"

namespace updater::platform {
bool writeStdout(std::string_view text) { return posix::writeAll(STDOUT_FILENO, text.data(), text.size()); }
bool writeStderr(std::string_view text) { return posix::writeAll(STDERR_FILENO, text.data(), text.size()); }

// Without this, a later open could get the number of a closed stream and receive its output. The
// ascending order matters: the lower numbers are already taken when fd is tested.
void prepareStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // open() takes the lowest free number, which is this one.
    if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", O_RDWR);
  }
}

bool stdoutAvailable() { return ::fcntl(STDOUT_FILENO, F_GETFD) != -1; }

void skipStdinLine() { posix::skipLine(STDIN_FILENO); }

}  // namespace updater::platform
