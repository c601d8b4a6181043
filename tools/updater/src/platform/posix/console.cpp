#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace updater::platform {
namespace {

bool writeAll(int fd, std::string_view text) {
  // One write call; a short write (a full pipe) continues where it stopped.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool writeStdout(std::string_view text) { return writeAll(STDOUT_FILENO, text); }
bool writeStderr(std::string_view text) { return writeAll(STDERR_FILENO, text); }

void prepareStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // open() takes the lowest free number, which is this one.
    if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", O_RDWR);
  }
}

bool stdoutAvailable() { return ::fcntl(STDOUT_FILENO, F_GETFD) != -1; }

std::string readStdinLine() {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

}  // namespace updater::platform
