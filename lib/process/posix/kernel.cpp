#include "process/kernel.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/os_error.h"
#include "process/posix/proc_name.h"

namespace updater {
namespace {

constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;  // WAIT_FAILED
constexpr std::uint32_t kInfinite = 0xFFFFFFFF;     // INFINITE
// Set in the flags of /proc/<pid>/stat for a kernel thread (PF_KTHREAD).
constexpr unsigned long kKernelThreadFlag = 0x00200000;

// Snapshot handles live above every possible descriptor number.
constexpr Kernel::Handle kFirstSnapshot = Kernel::Handle{1} << 62;

bool isDescriptor(Kernel::Handle h) { return h <= static_cast<Kernel::Handle>(INT_MAX); }

std::optional<std::string> readProcFile(const std::string& path) {
  auto data = platform::readFile(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// What the snapshot needs of the process in `dir` now; nothing when it is
// gone, or when it has ended but is not yet reaped (Z) or is being reaped
// (X): a Windows snapshot does not list it either.
std::optional<posix::ProcReading> lookAt(const std::string& dir) {
  const std::string stat = readProcFile(dir + "/stat").value_or("");
  // "pid (comm) S ppid pgrp session tty_nr tpgid flags ...": comm may hold
  // blanks and parentheses.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  const char state = stat[close + 2];
  if (state == 'Z' || state == 'X') return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string skipped;
  unsigned long flags = 0;
  for (int i = 0; i < 6; ++i) fields >> skipped;
  fields >> flags;

  std::optional<std::string> comm = readProcFile(dir + "/comm");
  if (!comm) return std::nullopt;
  posix::ProcReading reading;
  reading.comm = std::move(*comm);
  if (!reading.comm.empty() && reading.comm.back() == '\n') reading.comm.pop_back();
  reading.kernelThread = (flags & kKernelThreadFlag) != 0;
  if (reading.comm.size() < posix::kCommLength) return reading;

  reading.cmdline = readProcFile(dir + "/cmdline").value_or("");
  std::string exe(PATH_MAX, '\0');
  const ssize_t n = ::readlink((dir + "/exe").c_str(), exe.data(), exe.size());
  if (n > 0 && static_cast<std::size_t>(n) < exe.size()) {
    exe.resize(static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    reading.exe = std::move(exe);
  }
  return reading;
}

class PosixKernel final : public Kernel {
 public:
  // The name is an abstract Unix socket address: machine-wide (per network
  // namespace), never a file, and it exists exactly as long as a process
  // holds the bound socket, also after a crash or a kill.
  Result createMutex(std::string_view name) override {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {kNoHandle, static_cast<std::uint32_t>(errno)};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A leading NUL makes the address abstract.
    const std::string path = std::string(1, '\0') + "kaldo-updater:" + std::string(name);
    if (path.size() > sizeof address.sun_path) {
      ::close(fd);
      return {kNoHandle, ENAMETOOLONG};
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return {toHandle(fd), 0};
    const int error = errno;
    // Someone holds the name. Like the handle Windows hands out for an
    // existing object, the unbound socket is the caller's to keep.
    if (error == EADDRINUSE) return {toHandle(fd), kErrorAlreadyExists};
    ::close(fd);
    return {kNoHandle, static_cast<std::uint32_t>(error)};
  }

  Result openProcess(std::uint32_t /*access*/, std::uint32_t pid) override {
    if (pid > static_cast<std::uint32_t>(INT_MAX)) return {kNoHandle, ESRCH};
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
    if (fd < 0) return {kNoHandle, static_cast<std::uint32_t>(errno)};
    return {static_cast<Handle>(fd), 0};
  }

  std::uint32_t waitForSingleObject(Handle process, std::uint32_t milliseconds) override {
    if (!isDescriptor(process)) return kWaitFailed;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      int timeout = -1;
      if (milliseconds != kInfinite) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
      }
      pollfd entry{static_cast<int>(process), POLLIN, 0};
      const int ready = ::poll(&entry, 1, timeout);
      if (ready > 0) return (entry.revents & POLLIN) != 0 ? kWaitObject0 : kWaitFailed;
      if (ready == 0) return kWaitTimeout;
      if (errno != EINTR) return kWaitFailed;
    }
  }

  void terminateProcess(Handle process, std::uint32_t /*exitCode*/) override {
    // A signal has no exit code of its own choosing: the process ends by SIGKILL.
    if (isDescriptor(process)) {
      (void)::syscall(SYS_pidfd_send_signal, static_cast<int>(process), SIGKILL, nullptr, 0u);
    }
  }

  Result createProcessSnapshot() override {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return {kInvalidHandle, static_cast<std::uint32_t>(errno)};
    Snapshot snapshot;
    while (const dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      const unsigned long pid = std::strtoul(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid > UINT32_MAX) continue;
      const std::string dir = std::string("/proc/") + e->d_name;
      std::optional<std::string> name = posix::imageName([&] { return lookAt(dir); }, platform::systemClock());
      if (!name) continue;
      snapshot.entries.push_back({static_cast<std::uint32_t>(pid), std::move(*name)});
    }
    ::closedir(proc);
    const std::lock_guard lock(mutex_);
    const Handle handle = nextSnapshot_++;
    snapshots_.emplace(handle, std::move(snapshot));
    return {handle, 0};
  }

  bool firstProcess(Handle snapshot, ProcessEntry& entry) override {
    const std::lock_guard lock(mutex_);
    auto it = snapshots_.find(snapshot);
    if (it == snapshots_.end()) return false;
    it->second.next = 0;
    return step(it->second, entry);
  }

  bool nextProcess(Handle snapshot, ProcessEntry& entry) override {
    const std::lock_guard lock(mutex_);
    auto it = snapshots_.find(snapshot);
    if (it == snapshots_.end()) return false;
    return step(it->second, entry);
  }

  void closeHandle(Handle handle) override {
    {
      const std::lock_guard lock(mutex_);
      if (snapshots_.erase(handle) > 0) return;
    }
    if (isDescriptor(handle)) ::close(static_cast<int>(handle));
  }

  std::string errorText(std::uint32_t code) override { return platform::osErrorText(code); }

 private:
  struct Snapshot {
    std::vector<ProcessEntry> entries;
    std::size_t next = 0;
  };

  static Handle toHandle(int fd) { return static_cast<Handle>(fd); }

  static bool step(Snapshot& snapshot, ProcessEntry& entry) {
    if (snapshot.next >= snapshot.entries.size()) return false;
    entry = snapshot.entries[snapshot.next++];
    return true;
  }

  std::mutex mutex_;
  Handle nextSnapshot_ = kFirstSnapshot;
  std::map<Handle, Snapshot> snapshots_;
};

}  // namespace

Kernel& systemKernel() {
  static PosixKernel kernel;
  return kernel;
}

}  // namespace updater
