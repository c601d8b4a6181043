/*
 * Reports a fatal signal and ends the process. installFatalHandler does in advance what a handler
 * may not do: it fills the storage, warms up backtrace and sets up a separate stack. onFatalSignal
 * then only collects frames, builds a fixed text and passes both tables, prepared and primitives,
 * to writeReport.
 */
#include "platform/fatal_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "platform/fatal_report.h"

// The handler runs when memory may be corrupt: it uses only
// async-signal-safe calls and memory prepared at installation.
namespace updater::platform {
namespace {

fatal::Prepared* prepared = nullptr;
// Static, so that the trace callback in primitives can print what the handler collected without
// allocating.
void* frames[64];
int frameCount = 0;

void writeAll(int fd, const char* s, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    // An interrupted write is repeated and a partial one continued. Any other failure drops the
    // rest, as there is nowhere left to report it.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

// File handles are the descriptor plus one, so that descriptor 0 does not look like nullptr, which
// stands for failure or stderr.
int fdOf(void* file) { return static_cast<int>(reinterpret_cast<std::intptr_t>(file)) - 1; }

const fatal::Primitives primitives{
    [](const char* s, std::size_t n) { writeAll(STDERR_FILENO, s, n); },
    [](const char* path) -> void* {
      const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
      return fd < 0 ? nullptr : reinterpret_cast<void*>(static_cast<std::intptr_t>(fd) + 1);
    },
    [](void* file, const char* s, std::size_t n) { writeAll(fdOf(file), s, n); },
    [](void* file) { ::backtrace_symbols_fd(frames, frameCount, file == nullptr ? STDERR_FILENO : fdOf(file)); },
    [](void* file) { ::close(fdOf(file)); },
    [](const char* path) {
      // An existing directory counts as success.
      if (::mkdir(path, 0755) == 0 || errno == EEXIST) return true;
      return false;
    },
    [] {
      char c = 0;
      while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
      }
    },
    []() -> std::int64_t {
      timespec ts{};
      ::clock_gettime(CLOCK_REALTIME, &ts);
      return ts.tv_sec;
    },
};

const char* signalText(int sig) {
  switch (sig) {
    case SIGSEGV: return "fatal signal SIGSEGV: segmentation violation";
    case SIGBUS: return "fatal signal SIGBUS: bus error";
    case SIGFPE: return "fatal signal SIGFPE: floating-point exception";
    case SIGILL: return "fatal signal SIGILL: illegal instruction";
    case SIGABRT: return "fatal signal SIGABRT: abort";
    default: return "fatal signal";
  }
}

// _exit skips atexit handlers and destructors, which could touch corrupt memory. The parent sees
// exit status 1, not death by a signal.
void onFatalSignal(int sig, siginfo_t* info, void*) {
  frameCount = ::backtrace(frames, 64);
  fatal::FixedText what;
  what.add(signalText(sig));
  if (sig == SIGSEGV || sig == SIGBUS) {
    what.add(" at address ");
    what.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  fatal::writeReport(*prepared, primitives, what);
  ::_exit(1);
}

}  // namespace

void installFatalHandler(const FatalReportSetup& setup) {
  static fatal::Prepared storage;
  static std::vector<char> altStack(1 << 16);
  storage.setup = setup;
  storage.separator = '/';
  fatal::prepareDirs(storage);
  const std::time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // Computed now because localtime_r is not async-signal-safe.
  storage.utcOffsetSeconds = local.tm_gmtoff;
  // backtrace() loads its unwinder on first use, which allocates: do it now.
  frameCount = ::backtrace(frames, 4);
  // Must be set before sigaction, since the handler uses it without a null check.
  prepared = &storage;

  stack_t ss{};
  // After a stack overflow the normal stack has no room for the handler. sigaltstack covers only
  // the calling thread.
  ss.ss_sp = altStack.data();
  ss.ss_size = altStack.size();
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  // SA_RESETHAND restores the default action on entry, so the same signal raised again inside the
  // handler ends the process instead of recursing.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace updater::platform
