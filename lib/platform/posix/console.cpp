/*
 * Writes to the standard streams and tells a vanished reader from other failures.
 * prepareStandardStreams has to run first: with SIGPIPE at its default, a broken pipe would end
 * the process before EPIPE could be seen.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/fd_io.h"

namespace updater::platform {
namespace {

StreamWrite writeTo(int fd, std::string_view text) {
  if (posix::writeAll(fd, text.data(), text.size())) return StreamWrite::Done;
  return errno == EPIPE ? StreamWrite::ReaderGone : StreamWrite::Failed;
}

}  // namespace

StreamWrite writeStdout(std::string_view text) { return writeTo(STDOUT_FILENO, text); }
StreamWrite writeStderr(std::string_view text) { return writeTo(STDERR_FILENO, text); }

void prepareStandardStreams() {
  // Fills gaps from 0 upward. A standard number left free would go to some file opened later,
  // which would then receive console output.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // open() takes the lowest free number, which is this one.
    if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", O_RDWR);
  }
  ::signal(SIGPIPE, SIG_IGN);
}

bool stdoutAvailable() { return ::fcntl(STDOUT_FILENO, F_GETFD) != -1; }

void skipStdinLine() { posix::skipLine(STDIN_FILENO); }

}  // namespace updater::platform
