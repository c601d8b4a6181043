#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace updater::platform {

std::int64_t ownPid();
// The full path of the running executable, as the system reports it.
Expected<std::string> ownExecutablePath();
// The process's current directory.
Expected<std::string> currentDirectory();

// The program's arguments in UTF-8, the program path first. On Windows they
// come from the wide command line; argc/argv serve the Linux build.
std::vector<std::string> commandLineArgs(int argc, char** argv);

// Ends the process at once with the status; nothing is given back first.
[[noreturn]] void exitProcess(int status);

struct SpawnOptions {
  std::string program;            // path of the executable
  std::vector<std::string> args;  // after the program path
  std::string workDir;            // empty: the caller's
  // Variables to set (a value) or remove (nullopt) in the inherited environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Files for the standard streams; empty: inherit the caller's.
  std::string stdinPath, stdoutPath, stderrPath;
  // No console and no standard streams but the redirected ones (a new
  // session on Linux), as when a windowed program starts a helper.
  bool detached = false;
  // Linux: a session of its own, so that the end of the starter's session or
  // terminal does not end the program. Windows processes are independent of
  // their starter anyway.
  bool ownSession = false;
};

// The null device, for standard streams that lead nowhere.
#ifdef _WIN32
inline constexpr const char* kNullDevice = "NUL";
#else
inline constexpr const char* kNullDevice = "/dev/null";
#endif

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  std::int64_t pid() const { return pid_; }
  // Waits for the end and returns the exit status (on Linux, 128 + the
  // signal number for a process ended by a signal).
  Expected<int> wait();

 private:
  friend Expected<ChildProcess> spawnProcess(const SpawnOptions& options);
  std::int64_t pid_ = 0;
#ifdef _WIN32
  void* handle_ = nullptr;
#endif
};

Expected<ChildProcess> spawnProcess(const SpawnOptions& options);

}  // namespace updater::platform
