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
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/os_error.h"

namespace updater {
namespace {

constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;  // WAIT_FAILED
constexpr std::uint32_t kInfinite = 0xFFFFFFFF;     // INFINITE
// The kernel cuts a process's comm to this many bytes.
constexpr std::size_t kCommLength = 15;

// Snapshot handles live above every possible descriptor number.
constexpr Kernel::Handle kFirstSnapshot = Kernel::Handle{1} << 62;

bool isDescriptor(Kernel::Handle h) { return h <= static_cast<Kernel::Handle>(INT_MAX); }

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<std::string> readProcFile(const std::string& path) {
  auto data = platform::readFile(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// The file name of the program a process was started from, as a Windows
// snapshot names it; nothing when the process is gone. comm has it (the
// script's name for a script), whole when shorter than 15 bytes. A longer
// name is cut there, and the whole one is the argv element or the
// executable's link whose base name begins with comm. argv comes first: it
// keeps the name the process was started under when its file has been
// renamed since, while the link follows the rename. A script's path is
// argv[1], or argv[2] behind an option for its interpreter.
std::optional<std::string> imageName(const std::string& dir) {
  std::optional<std::string> read = readProcFile(dir + "/comm");
  if (!read) return std::nullopt;
  std::string comm = std::move(*read);
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  if (comm.size() < kCommLength) return comm;

  const std::string cmdline = readProcFile(dir + "/cmdline").value_or("");
  std::size_t start = 0;
  for (int arg = 0; arg < 3 && start < cmdline.size(); ++arg) {
    const std::size_t end = std::min(cmdline.find('\0', start), cmdline.size());
    const std::string_view name = baseName(std::string_view(cmdline).substr(start, end - start));
    if (startsWith(name, comm)) return std::string(name);
    start = end + 1;
  }

  std::string exe(PATH_MAX, '\0');
  const ssize_t n = ::readlink((dir + "/exe").c_str(), exe.data(), exe.size());
  if (n > 0 && static_cast<std::size_t>(n) < exe.size()) {
    exe.resize(static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    const std::string_view name = baseName(exe);
    if (startsWith(name, comm)) return std::string(name);
  }
  return comm;
}

// A process that has ended but is not yet reaped (Z) or is being reaped (X)
// is no longer running; a Windows snapshot does not list it either.
bool hasEnded(const std::string& dir) {
  const std::string stat = readProcFile(dir + "/stat").value_or("");
  // "pid (comm) S ...": comm may hold blanks and parentheses.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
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
      if (hasEnded(dir)) continue;
      std::optional<std::string> name = imageName(dir);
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
