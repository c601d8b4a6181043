#pragma once

// The benchmarks' HTTP server, bench_http_server.py, as a child process.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_support.h"

namespace bench {

// The HTTP server as a child process: started with the folder it serves,
// ended by the destructor, and by the kernel should this program die first.
class Server {
 public:
  Server(const std::string& script, const std::string& folder) {
    int out[2];
    if (::pipe(out) != 0) die(std::string("pipe: ") + std::strerror(errno));
    const pid_t parent = ::getpid();
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) die(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", script.c_str(), folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Its first line is the port it listens on.
    std::string line;
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(out[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      stop();
      die("the HTTP server did not start (python3 " + script + ")");
    }
  }
  ~Server() { stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The script beside the benchmark programs (the build copies it).
inline std::string serverScript() {
  const std::string script = join({updater::paths::dir(ownPath()), "bench_http_server.py"});
  if (!platform::systemFileSystem().stat(script)) die("no bench_http_server.py beside this program (the build copies it)");
  return script;
}

}  // namespace bench
