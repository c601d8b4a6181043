// A test program that takes the updater lock the way the updater does, so
// that tests can run several of them against each other:
//
//   lock_probe.exe --report <file> [--ready <file> --go <file>]
//                  [--hold-until <file> | --hold-ms <n>]
//                  [--end release|exit|crash] [--linger-until <file>]
//
// With --ready it creates that file and waits for the go-file before it
// tries, so that several probes try at the same moment. It appends one line
// to the report: "acquired", or "refused: <error>"; then holds (the lock or
// the refusal) until the hold-file appears or for n ms, and ends:
//   release  runs the release operation, appends "released", waits for the
//            linger-file if one is given and exits (the default);
//   exit     exits without running the release;
//   crash    ends abnormally (abort) without running the release.
// Exit status: 0 acquired, 1 refused as already running, 2 any other
// refusal, 3 a wait ran out of time, 64 a bad command line.
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/process.h"
#include "process/updater_lock.h"

namespace {

using namespace updater;

// No wait lasts longer: a probe whose test has gone does not stay behind.
constexpr auto kGiveUp = std::chrono::seconds(60);

bool waitForFile(const std::string& path, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
  while (!platform::pathExists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    platform::sleepFor(poll);
  }
  return true;
}

void report(const std::string& path, const std::string& line) {
  // One write a line: the test reads only whole lines.
  if (auto file = platform::AppendFile::open(path)) (void)file->write(line + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  const std::vector<std::string> args = platform::commandLineArgs(argc, argv);
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i].rfind("--", 0) != 0) return 64;
    options[args[i].substr(2)] = args[i + 1];
  }
  if (args.size() % 2 != 1 || options.count("report") == 0) return 64;
  const std::string reportPath = options["report"];
  const std::string end = options.count("end") != 0 ? options["end"] : "release";

  if (options.count("ready") != 0) {
    (void)platform::writeFile(options["ready"], "");
    // A short poll: the probes of one round should try within a millisecond
    // or two of each other.
    if (!waitForFile(options["go"], std::chrono::milliseconds(1))) return 3;
  }

  auto [release, status] = acquireUpdaterMutex();
  int exitStatus = 0;
  if (status) {
    report(reportPath, "acquired");
  } else {
    report(reportPath, "refused: " + status.error().message());
    exitStatus = status.error().message() == "another updater instance is already running" ? 1 : 2;
  }

  if (options.count("hold-until") != 0) {
    if (!waitForFile(options["hold-until"], std::chrono::milliseconds(5))) return 3;
  } else if (options.count("hold-ms") != 0) {
    platform::sleepFor(std::chrono::milliseconds(std::strtol(options["hold-ms"].c_str(), nullptr, 10)));
  }

  if (end == "exit") platform::exitProcess(exitStatus);
  if (end == "crash") std::abort();
  release();
  report(reportPath, "released");
  if (options.count("linger-until") != 0 && !waitForFile(options["linger-until"], std::chrono::milliseconds(5))) {
    return 3;
  }
  return exitStatus;
}
