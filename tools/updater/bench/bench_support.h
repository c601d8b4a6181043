#pragma once

// What the benchmarks share: an install-like tree of deterministic content,
// running a program as a child with its wall time and peak memory, and the
// figures' arithmetic. Linux only, like the benchmarks.
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/paths.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace bench {

using updater::paths::join;
namespace platform = updater::platform;
using Clock = std::chrono::steady_clock;

// Prefixes the error messages; main sets it.
inline std::string programName = "bench";

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", programName.c_str(), what.c_str());
  std::exit(1);
}

inline void check(const updater::Status& s, const std::string& what) {
  if (!s) die(what + ": " + s.error().message());
}

// The work folder as an absolute path, emptied.
inline std::string freshWorkFolder(const std::string& work) {
  auto absolute = platform::absolutePath(work);
  if (!absolute) die(absolute.error().message());
  check(platform::removeTree(*absolute), "clean work folder");
  return *absolute;
}

class NullLogger : public updater::Logger {
 public:
  void log(std::string_view, int, std::string_view) override {}
};

// Deterministic content: text-like (compresses well) or random (does not).
inline std::string content(std::mt19937_64& rng, std::size_t size, bool compressible) {
  std::string data(size, '\0');
  if (compressible) {
    static const char* words[] = {"update ", "install ", "KALDO ", "version ", "file ", "data\n", "0123456789 "};
    std::size_t i = 0;
    while (i < size) {
      const char* w = words[rng() % 7];
      for (const char* c = w; *c != '\0' && i < size; ++c) data[i++] = *c;
    }
  } else {
    for (std::size_t i = 0; i < size; i += 8) {
      const std::uint64_t v = rng();
      for (std::size_t b = 0; b < 8 && i + b < size; ++b) data[i + b] = static_cast<char>(v >> (8 * b));
    }
  }
  return data;
}

inline void writeFile(const std::string& path, const std::string& data) {
  check(platform::createDirectories(updater::paths::dir(path)), "mkdir");
  check(platform::writeFile(path, data), "write");
}

struct TreeStats {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// An install-like tree: one big executable (a third of the size), DLLs and
// resources in nested folders, mixed content, and (unless a release is
// wanted) a few service folders. The same arguments give the same bytes;
// another seed gives other bytes in the same paths and sizes.
inline TreeStats makeTree(const std::string& root, std::uint64_t totalBytes, int fileCount,
                          bool serviceFolders = true, std::uint64_t seed = 20261215) {
  std::mt19937_64 rng(seed);
  TreeStats stats;
  const std::uint64_t exeBytes = totalBytes / 3;
  // The executable in chunks, so that generation stays small in memory.
  {
    check(platform::createDirectories(root), "mkdir");
    auto f = platform::systemFileSystem().create(join({root, "KALDO.exe"}));
    if (!f) die(f.error().message());
    for (std::uint64_t left = exeBytes; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 4 << 20));
      check(f->write(content(rng, n, rng() % 2 == 0)), "write");
      left -= n;
    }
    stats.files++, stats.bytes += exeBytes;
  }
  const std::uint64_t rest = totalBytes - exeBytes;
  const std::uint64_t average = rest / static_cast<std::uint64_t>(std::max(fileCount - 1, 1));
  static const char* folders[] = {"bin", "lib", "res/icons", "res/sounds", "plugins/a/b", "data/maps", "locale/ru"};
  for (int i = 1; i < fileCount; ++i) {
    // Sizes spread around the average: many small files, some large.
    const std::uint64_t size = (i % 10 == 0) ? average * 5 : average * 5 / 9;
    const std::string dir = join({root, folders[i % 7], "d" + std::to_string(i % 13)});
    const std::string path = join({dir, "file" + std::to_string(i) + (i % 3 == 0 ? ".dll" : ".dat")});
    writeFile(path, content(rng, static_cast<std::size_t>(size), i % 2 == 0));
    stats.files++, stats.bytes += size;
  }
  if (serviceFolders) {
    // Service folders and files that the backup leaves out: small.
    writeFile(join({root, "node_modules", "pkg", "index.js"}), content(rng, 4096, true));
    writeFile(join({root, ".git", "objects", "pack"}), content(rng, 8192, false));
    writeFile(join({root, "logs", "app.log"}), content(rng, 16384, true));
  }
  return stats;
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline double minOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
inline double maxOf(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// A "VmHWM:" figure (peak resident memory, KiB) of a /proc status file.
inline long vmHwmKiB(const std::string& statusPath) {
  std::ifstream status(statusPath);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Peak resident memory of this process so far, in KiB.
inline long peakRssKiB() { return vmHwmKiB("/proc/self/status"); }

inline std::string ownPath() {
  auto self = platform::ownExecutablePath();
  if (!self) die(self.error().message());
  return *self;
}

struct ChildRun {
  int status = 0;       // exit status; 128 + the signal for a killed child
  double seconds = 0;   // wall time, from before the fork to the reaping
  double peakMiB = -1;  // peak resident memory of the program itself; below zero when unknown
};

// How runChild learns the child's peak resident memory. wait4's ru_maxrss
// would not do: the kernel folds into it the memory the process had before
// exec, which is this process's peak after a vfork (posix_spawn) and its
// current size after a fork, far more than what is measured.
enum class Peak {
  None,
  // Read from /proc while ptrace holds the child at its exit. Not for this
  // program in a sanitized build: LeakSanitizer cannot run traced.
  Traced,
  // The child prints its own VmHWM in KiB as the last line of its standard
  // output: this program in a child mode.
  Reported,
};

// Built with AddressSanitizer (GCC says so one way, clang another).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Runs `program` (looked up in PATH when it has no slash) with `args`, in
// `workDir` when one is given, and waits for it. `outputPath` takes its
// standard output (not with Peak::Reported) and `errorPath` its standard
// error; `environment` ("NAME=value") is added to the child's environment
// only.
inline ChildRun runChild(const std::string& program, const std::vector<std::string>& args, Peak peak = Peak::None,
                         const std::string& workDir = "", const std::string& outputPath = "",
                         const std::vector<std::string>& environment = {}, const std::string& errorPath = "") {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2] = {-1, -1};
  if (peak == Peak::Reported && ::pipe(out) != 0) die(std::string("pipe: ") + std::strerror(errno));
  std::fflush(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (peak == Peak::Traced) ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    if (peak == Peak::Reported) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
    }
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
    if (!outputPath.empty() && peak != Peak::Reported) {
      const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
    }
    if (!errorPath.empty()) {
      const int fd = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(126);
    }
    // The strings outlive the exec: putenv keeps pointers to them.
    for (const std::string& variable : environment) ::putenv(const_cast<char*>(variable.c_str()));
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  std::string output;
  if (peak == Peak::Reported) {
    // Read to the end before waiting, so that a talkative child cannot block.
    ::close(out[1]);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
  }
  long hwm = -1;
  bool tracingExit = false;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      die(std::string("waitpid: ") + std::strerror(errno));
    }
    if (!WIFSTOPPED(status)) break;
    int forward = 0;
    if ((status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      hwm = vmHwmKiB("/proc/" + std::to_string(pid) + "/status");
    } else if (WSTOPSIG(status) == SIGTRAP && !tracingExit) {
      // The stop right after exec: from here on, only the exit stops it.
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               reinterpret_cast<void*>(static_cast<std::intptr_t>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)));
      tracingExit = true;
    } else {
      forward = WSTOPSIG(status);
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(forward)));
  }
  ChildRun run;
  run.seconds = seconds(Clock::now() - start);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (peak == Peak::Reported) {
    while (!output.empty() && output.back() == '\n') output.pop_back();
    const std::size_t lastLine = output.find_last_of('\n');
    hwm = std::strtol(output.c_str() + (lastLine == std::string::npos ? 0 : lastLine + 1), nullptr, 10);
  }
  // Unknown (below zero) where ptrace is not allowed.
  run.peakMiB = hwm > 0 ? static_cast<double>(hwm) / 1024.0 : -1;
  return run;
}

// The options every benchmark takes; a later one wins over an earlier one.
struct Options {
  std::uint64_t sizeMb = 300;
  int files = 2000;
  int runs = 11;
  std::vector<std::uint64_t> memorySizesMb;
  std::string work;
};

// `defaultMemorySizesMb`: the tree sizes of the memory figures unless
// --memory-sizes-mb says otherwise.
inline Options parseOptions(const std::vector<std::string>& args, const std::string& defaultWork,
                            std::vector<std::uint64_t> defaultMemorySizesMb = {50, 1024}) {
  Options o;
  o.work = defaultWork;
  o.memorySizesMb = std::move(defaultMemorySizesMb);
  // A stray word would otherwise pass unnoticed and leave a full-size run.
  if (args.size() % 2 != 0) die("unknown option or missing value: " + args.back());
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--size-mb") o.sizeMb = std::stoull(args[i + 1]);
    else if (args[i] == "--files") o.files = std::stoi(args[i + 1]);
    else if (args[i] == "--runs") o.runs = std::stoi(args[i + 1]);
    else if (args[i] == "--work") o.work = args[i + 1];
    else if (args[i] == "--memory-sizes-mb") {
      o.memorySizesMb.clear();
      std::stringstream list(args[i + 1]);
      for (std::string item; std::getline(list, item, ',');) o.memorySizesMb.push_back(std::stoull(item));
    } else die("unknown option " + args[i]);
  }
  if (o.runs < 1) die("--runs must be at least 1");
  return o;
}

// A peak memory figure for a table column, "n/a" when unknown.
inline std::string mibText(double mib) {
  char text[32];
  if (mib < 0) return "n/a";
  std::snprintf(text, sizeof text, "%.1f", mib);
  return text;
}

// Dirty pages of the previous run are written out first, so that no run
// pays for another's write-back.
inline void settle() {
  if (runChild("sync", {}).status != 0) die("sync failed");
}

}  // namespace bench
