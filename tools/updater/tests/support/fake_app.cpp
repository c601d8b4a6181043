/*
 * Puts a runnable fake application into a sandbox, builds the environment and spawn options that
 * steer it, and parses what its runs wrote down. The two halves meet only in the record file: its
 * path goes to the child in an environment variable, and the readers parse the file at that path.
 * A test therefore has to pass the same path to both.
 */
#include "support/fake_app.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/sandbox.h"

namespace updater::testing {

std::string fakeAppPath() { return besideTestProgram({"fake", "KALDO.exe"}); }

std::string fakeAppImage(std::uint64_t size, const std::string& tag) {
  std::string image = readText(fakeAppPath());
  // The tag counts toward the size: for 1000 and a 2-byte tag the image is padded to 998, so the
  // result is exactly 1000. An image already long enough stays whole, and the result may then
  // exceed the size. Testing the sum first also keeps the subtraction from wrapping below zero.
  if (image.size() + tag.size() < size) image.resize(size - tag.size(), '\0');
  return image + tag;
}

std::string placeFakeApp(const std::string& dir, std::uint64_t size, const std::string& name) {
  const std::string path = paths::join({dir, name});
  writeText(path, fakeAppImage(size));
#ifndef _WIN32
  platform::makeExecutable(path);
#endif
  return path;
}

std::vector<std::pair<std::string, std::string>> fakeAppEnv(const std::string& recordFile,
                                                             std::chrono::milliseconds sleep, int exitCode) {
  return {{"KALDO_FAKE_RECORD", recordFile},
          {"KALDO_FAKE_SLEEP_MS", std::to_string(sleep.count())},
          {"KALDO_FAKE_EXIT_CODE", std::to_string(exitCode)}};
}

platform::SpawnOptions fakeAppSpawn(const std::string& program, const std::string& workDir,
                                    const std::string& recordFile, std::chrono::milliseconds sleep) {
  platform::SpawnOptions spawn;
  spawn.program = program;
  spawn.workDir = workDir;
  // No exit code is passed on, so fakeAppEnv's default of 0 applies.
  for (const auto& [name, value] : fakeAppEnv(recordFile, sleep)) spawn.env.emplace_back(name, value);
  // Its streams lead nowhere: nothing of it mixes into the test's output.
  spawn.stdinPath = spawn.stdoutPath = spawn.stderrPath = platform::kNullDevice;
  return spawn;
}

std::vector<FakeAppRecord> readFakeAppRecords(const std::string& recordFile) {
  std::vector<FakeAppRecord> records;
  if (!platform::pathExists(recordFile)) return records;
  for (const auto& line : splitLines(readText(recordFile))) {
    if (line.empty()) continue;
    FakeAppRecord r;
    std::size_t start = 0;
    // Fields are separated by tabs and split at their first '=', so "pid=7", "arg=-x", "arg=a=b"
    // give pid 7 and the arguments "-x" and "a=b". Repeated arg fields keep their order, and
    // unknown keys are skipped.
    while (start <= line.size()) {
      const auto tab = line.find('\t', start);
      const std::string field = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      const auto eq = field.find('=');
      const std::string key = field.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : field.substr(eq + 1);
      if (key == "pid") r.pid = std::stoll(value);
      else if (key == "cwd") r.cwd = value;
      else if (key == "arg") r.args.push_back(value);
      else if (key == "errormode" || key == "sigpipe") r.inherited = field;
      else if (key == "stdin") r.stdinBytes = std::stoll(value);
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    records.push_back(std::move(r));
  }
  return records;
}

std::vector<FakeAppRecord> waitForFakeAppRecords(const std::string& recordFile, std::size_t count,
                                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto records = readFakeAppRecords(recordFile);
    // The file is read before the time is checked, so even a zero timeout gets one look. On
    // timeout the shorter list comes back without an error; the caller has to check its size.
    if (records.size() >= count || std::chrono::steady_clock::now() >= deadline) return records;
    platform::sleepFor(std::chrono::milliseconds(20));
  }
}

}  // namespace updater::testing
