/*
 * Captures the output of started programs through a pipe that stands in for this process's
 * standard output while they start. The order is startWriting, then closeWriter, then readToEnd:
 * as long as this process holds the writing end, the end of file cannot come. Windows and Linux
 * have their own version of each step, and the timeout form of readToEnd rests on the callback
 * form of either.
 */
#include "support/output_pipe.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/clock.h"

namespace updater::testing {

namespace {
constexpr int kPollMs = 20;
}  // namespace

#ifdef _WIN32

OutputPipe::OutputPipe(Writer /*writer*/) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) {
    ADD_FAILURE() << "CreatePipe: error " << GetLastError();
    return;
  }
  // CreatePipe made both ends inheritable; the reading end must not pass to children.
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  read_ = r;
  write_ = w;
}

OutputPipe::~OutputPipe() {
  closeWriter();
  if (read_ != nullptr) CloseHandle(static_cast<HANDLE>(read_));
}

Expected<platform::ChildProcess> OutputPipe::startWriting(const platform::SpawnOptions& spawn) {
  EXPECT_TRUE(spawn.stdoutPath.empty());
  const HANDLE own = GetStdHandle(STD_OUTPUT_HANDLE);
  // Until the handle is put back, whatever asks for this process's standard output gets the pipe,
  // so only the start belongs in between.
  SetStdHandle(STD_OUTPUT_HANDLE, static_cast<HANDLE>(write_));
  auto child = platform::spawnProcess(spawn);
  SetStdHandle(STD_OUTPUT_HANDLE, own);
  return child;
}

void OutputPipe::closeWriter() {
  // Clearing the member makes a second call harmless, such as the destructor's after an explicit
  // close.
  if (write_ != nullptr) CloseHandle(static_cast<HANDLE>(std::exchange(write_, nullptr)));
}

OutputPipe::Read OutputPipe::readToEnd(const std::function<bool()>& keepWaiting) {
  Read result;
  const HANDLE r = static_cast<HANDLE>(read_);
  for (;;) {
    DWORD available = 0;
    // Peeking returns at once, whereas ReadFile on an empty pipe would block and keepWaiting would
    // not be asked.
    if (!PeekNamedPipe(r, nullptr, 0, nullptr, &available, nullptr)) {
      // Every writing end is closed and everything written has been read.
      result.ended = GetLastError() == ERROR_BROKEN_PIPE;
      if (!result.ended) ADD_FAILURE() << "PeekNamedPipe: error " << GetLastError();
      return result;
    }
    if (available > 0) {
      char buf[4096];
      DWORD n = 0;
      if (!ReadFile(r, buf, available < sizeof buf ? available : sizeof buf, &n, nullptr)) continue;
      result.text.append(buf, n);
      continue;
    }
    if (!keepWaiting()) return result;
    platform::sleepFor(std::chrono::milliseconds(kPollMs));
  }
}

#else

OutputPipe::OutputPipe(Writer writer) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: errno " << errno;
    return;
  }
  read_ = fds[0];
  write_ = fds[1];
  if (writer == Writer::Inheritable) ::fcntl(write_, F_SETFD, 0);
}

OutputPipe::~OutputPipe() {
  closeWriter();
  if (read_ >= 0) ::close(read_);
}

Expected<platform::ChildProcess> OutputPipe::startWriting(const platform::SpawnOptions& spawn) {
  EXPECT_TRUE(spawn.stdoutPath.empty());
  // Text still buffered here would otherwise end up in the pipe if it were flushed during the
  // swap.
  std::fflush(stdout);
  // The saved copy gets a descriptor of 3 or above, clear of the standard ones, and close-on-exec
  // keeps it from the started program.
  const int own = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  ::dup2(write_, STDOUT_FILENO);
  auto child = platform::spawnProcess(spawn);
  ::dup2(own, STDOUT_FILENO);
  ::close(own);
  return child;
}

void OutputPipe::closeWriter() {
  if (write_ >= 0) ::close(std::exchange(write_, -1));
}

OutputPipe::Read OutputPipe::readToEnd(const std::function<bool()>& keepWaiting) {
  Read result;
  for (;;) {
    pollfd entry{read_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, kPollMs);
    if (ready == 0) {
      if (!keepWaiting()) return result;
      continue;
    }
    char buf[4096];
    // A failed poll takes the same path as a failed read: EINTR tries again, any other errno fails
    // the test.
    const ssize_t n = ready < 0 ? -1 : ::read(read_, buf, sizeof buf);
    if (n > 0) {
      result.text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      result.ended = true;
      return result;
    } else if (errno != EINTR) {
      ADD_FAILURE() << "reading the pipe: errno " << errno;
      return result;
    }
  }
}

#endif

// The deadline is checked only when nothing is waiting, so output already in the pipe is still
// read after it.
OutputPipe::Read OutputPipe::readToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return readToEnd([deadline] { return std::chrono::steady_clock::now() < deadline; });
}

}  // namespace updater::testing
