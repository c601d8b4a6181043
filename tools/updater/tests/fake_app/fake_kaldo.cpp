// A stand-in for the application KALDO.exe in the tests, built for each
// target. It appends one record line to the file named by KALDO_FAKE_RECORD:
//
//   pid=<id> \t cwd=<dir> \t argc=<n> \t arg=<a1> \t arg=<a2> ... \t <inherited>
//
// where <inherited> tells what the process got from the one that started it
// (errormode=<n> on Windows, sigpipe=default|ignored|handled on Linux). Then it
// sleeps KALDO_FAKE_SLEEP_MS milliseconds and ends with KALDO_FAKE_EXIT_CODE
// (both 0 when unset).
//
// With KALDO_FAKE_STREAMS set, it first shows where its standard streams
// lead: it writes the variable's value as a line to standard output and to
// standard error, reads standard input to its end and adds "stdin=<bytes
// read>" to the record.
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

std::string inherited() {
#ifdef _WIN32
  return "errormode=" + std::to_string(GetErrorMode());
#else
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  if (current.sa_handler == SIG_DFL) return "sigpipe=default";
  if (current.sa_handler == SIG_IGN) return "sigpipe=ignored";
  return "sigpipe=handled";
#endif
}

long long envNumber(const char* name) {
  const std::string value = updater::platform::getEnvOrEmpty(name);
  return value.empty() ? 0 : std::strtoll(value.c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace updater::platform;
  const std::vector<std::string> args = commandLineArgs(argc, argv);
  if (const auto record = getEnv("KALDO_FAKE_RECORD"); record && !record->empty()) {
    std::string line = "pid=" + std::to_string(ownPid());
    line += "\tcwd=" + currentDirectory().value_or("?");
    line += "\targc=" + std::to_string(args.empty() ? 0 : args.size() - 1);
    for (std::size_t i = 1; i < args.size(); ++i) line += "\targ=" + args[i];
    line += "\t" + inherited();
    if (const auto marker = getEnv("KALDO_FAKE_STREAMS"); marker && !marker->empty()) {
      (void)writeStdout(*marker + "\n");
      (void)writeStderr(*marker + "\n");
      std::size_t read = 0;
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) read += n;
      line += "\tstdin=" + std::to_string(read);
    }
    line += "\n";
    // One write: records of several instances never interleave.
    if (auto file = AppendFile::open(*record)) (void)file->write(line);
  }
  sleepFor(std::chrono::milliseconds(envNumber("KALDO_FAKE_SLEEP_MS")));
  return static_cast<int>(envNumber("KALDO_FAKE_EXIT_CODE"));
}
