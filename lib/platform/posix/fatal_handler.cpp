/*
 * Reports a fatal signal and ends the process with status 1. Installation prepares the report, the
 * UTC offset, the unwinder and a separate stack while the process is still healthy. On a signal
 * the handler stores the call stack in static memory, builds a line naming the cause and hands it
 * to fatal::writeReport with a table of system operations. Those callbacks read the stored frames
 * and offset, so both must be set before a report is written.
 */
#include "platform/fatal_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

#include "platform/fatal_report.h"
#include "platform/posix/fd_io.h"

// The handler runs when memory may be corrupt: it uses only
// async-signal-safe calls and memory prepared at installation.
namespace updater::platform {
namespace {

fatal::Prepared* prepared = nullptr;
// Found at installation, since localtime_r is not async-signal-safe; reports carry the offset as
// it was then.
long utcOffset = 0;
void* frames[64];
int frameCount = 0;

// A file handle is the descriptor plus one: descriptor 0 travels as 1, which leaves the null
// pointer free to mean that there is no file.
int fdOf(void* file) { return static_cast<int>(reinterpret_cast<std::intptr_t>(file)) - 1; }

const fatal::Primitives primitives{
    nullptr,
    [](void*, const char* s, std::size_t n) { posix::writeAll(STDERR_FILENO, s, n); },
    [](void*, const char* path) -> void* {
      const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
      return fd < 0 ? nullptr : reinterpret_cast<void*>(static_cast<std::intptr_t>(fd) + 1);
    },
    [](void*, void* file, const char* s, std::size_t n) { posix::writeAll(fdOf(file), s, n); },
    [](void*, void* file) {
      ::backtrace_symbols_fd(frames, frameCount, file == nullptr ? STDERR_FILENO : fdOf(file));
    },
    [](void*, void* file) { ::close(fdOf(file)); },
    [](void*, const char* path) { return ::mkdir(path, 0755) == 0 || errno == EEXIST; },
    [](void*) { posix::skipLine(STDIN_FILENO); },
    [](void*, std::int64_t& unixSeconds, long& utcOffsetSeconds) {
      timespec ts{};
      ::clock_gettime(CLOCK_REALTIME, &ts);
      unixSeconds = ts.tv_sec;
      utcOffsetSeconds = utcOffset;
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

void onFatalSignal(int sig, siginfo_t* info, void*) {
  frameCount = ::backtrace(frames, 64);
  fatal::FixedText what;
  what.add(signalText(sig));
  // For SIGFPE and SIGILL si_addr is the failing instruction, and an abort has no address, so only
  // memory faults show one.
  if (sig == SIGSEGV || sig == SIGBUS) {
    what.add(" at address ");
    what.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  fatal::writeReport(*prepared, primitives, std::string_view(what.data(), what.size()));
  ::_exit(1);
}

}  // namespace

const fatal::Primitives& fatal::systemPrimitives() { return primitives; }

void installFatalHandler(const FatalReportSetup& setup) {
  static fatal::Prepared storage;
  static std::vector<char> altStack(1 << 16);
  storage = fatal::prepare(setup);
  const std::time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  utcOffset = local.tm_gmtoff;
  // backtrace() loads its unwinder on first use, which allocates: do it now.
  frameCount = ::backtrace(frames, 4);
  // Must be set before the handlers are registered, because onFatalSignal dereferences it without
  // a check.
  prepared = &storage;

  stack_t ss{};
  // After a stack overflow the normal stack has no room for the handler, so it gets 65536 bytes of
  // its own. The buffer is static because the system keeps using it after this function returns.
  ss.ss_sp = altStack.data();
  ss.ss_size = altStack.size();
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  // SA_RESETHAND restores the default action on entry, so the same signal raised again by the
  // handler ends the process instead of re-entering it.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace updater::platform
