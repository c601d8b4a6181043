/*
 * Starts child processes and waits for them, and reports facts about this process: its id,
 * executable path, directory and arguments. spawnProcess builds the environment and argument
 * arrays, lists the steps the child must take before it runs the program, and hands all of it to
 * one posix_spawn call. The resulting ChildProcess carries the pid until wait() has collected the
 * exit status.
 */
#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "platform/os_error.h"

extern char** environ;

namespace updater::platform {

std::int64_t ownPid() { return static_cast<std::int64_t>(::getpid()); }

Expected<std::string> ownExecutablePath() {
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(lastOsError("readlink", "/proc/self/exe"));
    // readlink cuts off silently and adds no terminator, so a result that fills the buffer may be
    // incomplete: 4096 bytes returned into 4096 leads to another try with 8192.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Expected<std::string> currentDirectory() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return fail(lastOsError("getcwd"));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void exitProcess(int status) { std::_Exit(status); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  pid_ = std::exchange(other.pid_, 0);
  return *this;
}

// Neither waits for the child nor stops it; the child runs on without its handle.
ChildProcess::~ChildProcess() = default;

Expected<int> ChildProcess::wait() {
  // A pid of 0 means empty, moved from or already waited for. waitpid would take 0 as any child in
  // the process group and could collect the status of another one.
  if (pid_ <= 0) return fail(osError("wait", "", ECHILD));
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    if (r >= 0) break;
    if (errno != EINTR) return fail(lastOsError("wait"));
  }
  pid_ = 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL is 9, so a killed child gives 137, which an ordinary exit with 137 gives too.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return fail("wait: unexpected child status");
}

Expected<ChildProcess> spawnProcess(const SpawnOptions& options) {
  // The environment: the caller's, with the requested changes.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // Split at the first equals sign: A=b=c sets A to b=c.
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : vars) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into envStrings, so it must be complete by now and stay unchanged until
  // posix_spawn returns; argv depends on argStrings likewise.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{options.program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The updater ignores SIGPIPE for itself; the programs it starts get the
  // default back, as any program expects.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (options.detached || options.ownSession) flags |= POSIX_SPAWN_SETSID;
  if (options.detached) {
    // The child carries out file actions in the order they were added. Closing comes before the
    // opens below, or it would close the redirected streams again.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
  }
  posix_spawnattr_setflags(&attr, flags);
  if (!options.stdinPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.stdinPath.c_str(), O_RDONLY, 0);
  }
  if (!options.stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!options.stderrPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!options.workDir.empty()) {
    // Added after the redirects, so relative stream paths are resolved in the caller's directory,
    // but a relative program path in workDir.
    posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  }
  // The child gets its standard streams and no other descriptor of this
  // process: one more (from a library, or passed down by the updater's own
  // caller) would stay open as long as the child runs.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return fail(osError("start", options.program, rc));
  ChildProcess child;
  child.pid_ = pid;
  return child;
}

}  // namespace updater::platform
