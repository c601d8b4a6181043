// copyTree against `cp -r` followed by `sync -f` of the copy (copyTree
// returns only once what it copied is on the disk, so the comparison waits
// for cp's copy too) on the same tree in the same run, and the peak
// resident memory of copyTree at two tree sizes. Prints a table; asserts
// nothing about speed (the machine may be shared and noisy), but fails when
// a copy is wrong.
//
//   copy_tree_bench [--size-mb N] [--files N] [--runs N] [--memory-sizes-mb A,B] [--work DIR]
//   copy_tree_bench --copy-only SOURCE DESTINATION [--quiet]   (one copy in a process of its own;
//                                                              prints its peak memory in KiB)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/paths.h"
#include "bench_support.h"
#include "engine/copy_tree.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace {

using namespace bench;

double timeCp(const std::string& source, const std::string& destination) {
  settle();
  const ChildRun run =
      runChild("/bin/sh", {"-c", "cp -r \"$1\" \"$2\" && sync -f \"$2\"", "sh", source, destination});
  if (run.status != 0) die("cp -r && sync -f failed");
  return run.seconds;
}

// In a process of its own, like cp: both pay for starting a program.
double timeCopyTree(const std::string& source, const std::string& destination) {
  settle();
  const ChildRun run = runChild(ownPath(), {"--copy-only", source, destination, "--quiet"});
  if (run.status != 0) die("copyTree failed");
  return run.seconds;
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

// Peak memory of a fresh process that runs copyTree alone.
double copyTreePeakMiB(const std::string& source, const std::string& destination) {
  const ChildRun run = runChild(ownPath(), {"--copy-only", source, destination}, Peak::Reported);
  if (run.status != 0 || run.peakMiB < 0) die("--copy-only failed");
  return run.peakMiB;
}

}  // namespace

int main(int argc, char** argv) {
  programName = "copy_tree_bench";
  std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 3 || args.size() == 4) && args[0] == "--copy-only") {
    NullLogger log;
    check(updater::copyTree(args[1], args[2], log), "copyTree");
    if (args.size() == 3) std::printf("%ld\n", peakRssKiB());
    return 0;
  }
  const Options options = parseOptions(args, join({platform::tempDir().value(), "kaldo_copy_tree_bench"}));
  const std::uint64_t sizeMb = options.sizeMb;
  const int files = options.files, runs = options.runs;
  const std::vector<std::uint64_t>& memorySizes = options.memorySizesMb;
  const std::string work = options.work;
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
  std::printf("%-22s %10.3f %10.3f %10.3f\n", "cp -r + sync -f", cpMedian, *std::min_element(cpTimes.begin(), cpTimes.end()),
              *std::max_element(cpTimes.begin(), cpTimes.end()));
  std::printf("%-22s %10.3f %10.3f %10.3f\n", "copyTree", oursMedian,
              *std::min_element(oursTimes.begin(), oursTimes.end()),
              *std::max_element(oursTimes.begin(), oursTimes.end()));
  std::printf("ratio copyTree / (cp -r + sync -f): %.3f (median of %d runs each); fastest runs: %.3f\n",
              oursMedian / cpMedian,
              runs,
              *std::min_element(oursTimes.begin(), oursTimes.end()) / *std::min_element(cpTimes.begin(), cpTimes.end()));

  std::printf("\n%-22s %14s\n", "peak memory", "copyTree MiB");
  for (std::uint64_t mb : memorySizes) {
    const std::string tree = join({work, "memory" + std::to_string(mb)});
    makeTree(tree, mb << 20, std::max(files / 4, 20));
    const double peak = copyTreePeakMiB(tree, join({work, "memory-copy"}));
    std::printf("%-22s %14.1f\n", (std::to_string(mb) + " MB tree").c_str(), peak);
    check(platform::removeTree(tree), "remove");
    check(platform::removeTree(join({work, "memory-copy"})), "remove");
  }
  check(platform::removeTree(work), "clean work folder");
  return 0;
}
