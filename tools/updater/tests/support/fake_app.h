#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"

// The fake KALDO.exe that the build makes (tests/fake_app): where it is, how
// to place it in a sandbox, and what it recorded when it ran.
namespace updater::testing {

// One run of the fake application.
struct FakeAppRecord {
  std::int64_t pid = 0;
  std::string cwd;
  std::vector<std::string> args;
  std::string inherited;  // "errormode=<n>" (Windows) or "sigpipe=<how>" (Linux)
  long long stdinBytes = -1;  // what it read from standard input, with kFakeAppStreams set
};

// Set to a marker text, makes the fake application write the marker as a
// line to its standard output and error and record how many bytes it read
// from its standard input: shows where its streams lead.
inline constexpr const char* kFakeAppStreams = "KALDO_FAKE_STREAMS";

// The built fake application (named KALDO.exe).
std::string fakeAppPath();

// The fake application's image padded with zero bytes to `size` (when it is
// smaller) and followed by `tag`, so that two versions differ and each runs.
std::string fakeAppImage(std::uint64_t size = 0, const std::string& tag = "");

// Copies the fake application to dir/KALDO.exe (or `name`), padded with
// zero bytes up to `size` when it is smaller; returns the new path.
std::string placeFakeApp(const std::string& dir, std::uint64_t size = 0, const std::string& name = "KALDO.exe");

// The environment variables that make a started fake application record
// itself in `recordFile`, sleep and end with a status.
std::vector<std::pair<std::string, std::string>> fakeAppEnv(const std::string& recordFile,
                                                             std::chrono::milliseconds sleep = {},
                                                             int exitCode = 0);

// Starts the fake application at `program` in `workDir`; it records itself
// in `recordFile` and then sleeps for `sleep`. Its streams lead nowhere.
platform::SpawnOptions fakeAppSpawn(const std::string& program, const std::string& workDir,
                                    const std::string& recordFile, std::chrono::milliseconds sleep);

// The records in the file so far (none when it does not exist).
std::vector<FakeAppRecord> readFakeAppRecords(const std::string& recordFile);

// Waits until the file holds at least `count` records or the time is up.
std::vector<FakeAppRecord> waitForFakeAppRecords(const std::string& recordFile, std::size_t count,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace updater::testing
