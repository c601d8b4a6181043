// copyTree against `cp -r` on the same tree in the same run, and the peak
// resident memory of copyTree at two tree sizes. Prints a table; asserts
// nothing about speed (the machine may be shared and noisy), but fails when
// a copy is wrong.
//
//   copy_tree_bench [--size-mb N] [--files N] [--runs N] [--memory-sizes-mb A,B] [--work DIR]
//   copy_tree_bench --copy-only SOURCE DESTINATION   (used for the memory figures)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/paths.h"
#include "engine/copy_tree.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace {

using updater::paths::join;
namespace platform = updater::platform;
using Clock = std::chrono::steady_clock;

class NullLogger : public updater::Logger {
 public:
  void log(std::string_view, int, std::string_view) override {}
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "copy_tree_bench: %s\n", what.c_str());
  std::exit(1);
}

void check(const updater::Status& s, const std::string& what) {
  if (!s) die(what + ": " + s.error().message());
}

// Deterministic content: text-like (compresses well) or random (does not).
std::string content(std::mt19937_64& rng, std::size_t size, bool compressible) {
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

void writeFile(const std::string& path, const std::string& data) {
  check(platform::createDirectories(updater::paths::dir(path)), "mkdir");
  check(platform::writeFile(path, data), "write");
}

struct TreeStats {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// An install-like tree: one big executable (a third of the size), DLLs and
// resources in nested folders, mixed content, and a few service folders.
TreeStats makeTree(const std::string& root, std::uint64_t totalBytes, int fileCount) {
  std::mt19937_64 rng(20261215);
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
  // Service folders and files that the backup leaves out: small.
  writeFile(join({root, "node_modules", "pkg", "index.js"}), content(rng, 4096, true));
  writeFile(join({root, ".git", "objects", "pack"}), content(rng, 8192, false));
  writeFile(join({root, "logs", "app.log"}), content(rng, 16384, true));
  return stats;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int runProcess(const std::string& program, const std::vector<std::string>& args) {
  platform::SpawnOptions spawn;
  spawn.program = program;
  spawn.args = args;
  auto child = platform::spawnProcess(spawn);
  if (!child) die(child.error().message());
  auto status = child->wait();
  if (!status) die(status.error().message());
  return *status;
}

// Dirty pages of the previous copy are written out first, so that neither
// copy pays for the other's write-back.
void settle() {
  if (runProcess("/bin/sync", {}) != 0) die("sync failed");
}

double timeCp(const std::string& source, const std::string& destination) {
  settle();
  const auto start = Clock::now();
  if (runProcess("/bin/cp", {"-r", source, destination}) != 0) die("cp -r failed");
  return seconds(Clock::now() - start);
}

std::string ownPath();

// In a process of its own, like cp: both pay for starting a program.
double timeCopyTree(const std::string& source, const std::string& destination) {
  settle();
  const auto start = Clock::now();
  if (runProcess(ownPath(), {"--copy-only", source, destination, "--quiet"}) != 0) die("copyTree failed");
  return seconds(Clock::now() - start);
}

// The same content for every file copyTree copies (cmp -r would also
// compare the service folders it leaves out).
void verifyCopy(const std::string& source, const std::string& destination) {
  std::uint64_t compared = 0;
  auto walked = platform::walk(platform::systemFileSystem(), source,
                               [&](const std::string& path, const platform::FileInfo* info,
                                   const updater::Error* error) -> updater::Expected<platform::WalkStep> {
                                 if (error != nullptr) return updater::fail(*error);
                                 const std::string rel = path.substr(source.size());
                                 const std::string name = updater::paths::base(path);
                                 if (info->isDirectory()) {
                                   if (name == "node_modules" || name == ".git") return platform::WalkStep::SkipDirectory;
                                   return platform::WalkStep::Continue;
                                 }
                                 if (updater::paths::ext(name) == ".log") return platform::WalkStep::Continue;
                                 auto a = platform::readFile(path);
                                 auto b = platform::readFile(destination + rel);
                                 if (!a || !b || *a != *b) die("copy differs: " + rel);
                                 ++compared;
                                 return platform::WalkStep::Continue;
                               });
  check(walked, "verify");
  if (compared == 0) die("nothing compared");
}

// Peak resident memory of this process so far, in KiB (VmHWM).
long peakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::string ownPath() {
  auto self = platform::ownExecutablePath();
  if (!self) die(self.error().message());
  return *self;
}

// Peak memory of a fresh process that runs copyTree alone.
double copyTreePeakMiB(const std::string& source, const std::string& destination, const std::string& work) {
  platform::SpawnOptions spawn;
  spawn.program = ownPath();
  spawn.args = {"--copy-only", source, destination};
  spawn.stdoutPath = join({work, "copy-only.out"});
  auto child = platform::spawnProcess(spawn);
  if (!child) die(child.error().message());
  auto status = child->wait();
  if (!status || *status != 0) die("--copy-only failed");
  auto out = platform::readFile(spawn.stdoutPath);
  if (!out) die(out.error().message());
  return std::strtod(out->c_str(), nullptr) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 3 || args.size() == 4) && args[0] == "--copy-only") {
    NullLogger log;
    check(updater::copyTree(args[1], args[2], log), "copyTree");
    if (args.size() == 3) std::printf("%ld\n", peakRssKiB());
    return 0;
  }
  std::uint64_t sizeMb = 300;
  int files = 2000, runs = 11;
  std::vector<std::uint64_t> memorySizes = {50, 1024};
  std::string work = join({platform::tempDir(), "kaldo_copy_tree_bench"});
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--size-mb") sizeMb = std::stoull(args[i + 1]);
    else if (args[i] == "--files") files = std::stoi(args[i + 1]);
    else if (args[i] == "--runs") runs = std::stoi(args[i + 1]);
    else if (args[i] == "--work") work = args[i + 1];
    else if (args[i] == "--memory-sizes-mb") {
      memorySizes.clear();
      std::stringstream list(args[i + 1]);
      for (std::string item; std::getline(list, item, ',');) memorySizes.push_back(std::stoull(item));
    } else die("unknown option " + args[i]);
  }
  check(platform::removeTree(work), "clean work folder");
  const std::string source = join({work, "install"});
  const TreeStats stats = makeTree(source, sizeMb << 20, files);
  std::printf("tree: %llu files, %.1f MB (one executable of %.1f MB), service folders included\n",
              static_cast<unsigned long long>(stats.files), static_cast<double>(stats.bytes) / (1 << 20),
              static_cast<double>((sizeMb << 20) / 3) / (1 << 20));

  // Warm the page cache for both, then alternate the two copies.
  const std::string cpTarget = join({work, "cp"});
  const std::string oursTarget = join({work, "ours"});
  timeCp(source, cpTarget);
  check(platform::removeTree(cpTarget), "remove");
  timeCopyTree(source, oursTarget);
  verifyCopy(source, oursTarget);
  check(platform::removeTree(oursTarget), "remove");
  std::vector<double> cpTimes, oursTimes;
  for (int r = 0; r < runs; ++r) {
    cpTimes.push_back(timeCp(source, cpTarget));
    check(platform::removeTree(cpTarget), "remove");
    oursTimes.push_back(timeCopyTree(source, oursTarget));
    check(platform::removeTree(oursTarget), "remove");
  }
  const double cpMedian = median(cpTimes), oursMedian = median(oursTimes);
  std::printf("\n%-22s %10s %10s %10s\n", "copy of the tree", "median s", "min s", "max s");
  std::printf("%-22s %10.3f %10.3f %10.3f\n", "cp -r", cpMedian, *std::min_element(cpTimes.begin(), cpTimes.end()),
              *std::max_element(cpTimes.begin(), cpTimes.end()));
  std::printf("%-22s %10.3f %10.3f %10.3f\n", "copyTree", oursMedian,
              *std::min_element(oursTimes.begin(), oursTimes.end()),
              *std::max_element(oursTimes.begin(), oursTimes.end()));
  std::printf("ratio copyTree / cp -r: %.3f (median of %d runs each); fastest runs: %.3f\n", oursMedian / cpMedian,
              runs,
              *std::min_element(oursTimes.begin(), oursTimes.end()) / *std::min_element(cpTimes.begin(), cpTimes.end()));

  std::printf("\n%-22s %14s\n", "peak memory", "copyTree MiB");
  for (std::uint64_t mb : memorySizes) {
    const std::string tree = join({work, "memory" + std::to_string(mb)});
    makeTree(tree, mb << 20, std::max(files / 4, 20));
    const double peak = copyTreePeakMiB(tree, join({work, "memory-copy"}), work);
    std::printf("%-22s %14.1f\n", (std::to_string(mb) + " MB tree").c_str(), peak);
    check(platform::removeTree(tree), "remove");
    check(platform::removeTree(join({work, "memory-copy"})), "remove");
  }
  check(platform::removeTree(work), "clean work folder");
  return 0;
}
