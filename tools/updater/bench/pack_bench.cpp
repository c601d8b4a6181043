// kaldo-release pack against Info-ZIP's `zip -q -r -6` on the same release
// tree in the same run: wall time, archive size and peak resident memory of
// both, with the ratios (targets: time at most 1.0, size at most 1.01). The
// tool's runs include everything it does: the checks of the folder, the
// archive, its SHA-256 read back from the disk, the manifest. Asserts
// nothing about speed or size (the machine may be shared and noisy), but
// fails when Info-ZIP's unzip does not extract the tool's archive to the
// tree exactly.
//
//   pack_bench [--size-mb N] [--files N] [--runs N] [--memory-sizes-mb A,B] [--work DIR]
//
// The tree is copy_tree_bench's without service folders: one executable of a
// third of the size, the rest in many smaller files, half of them text-like
// and half noise.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/paths.h"
#include "bench_support.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace {

using namespace bench;

std::uint64_t fileSize(const std::string& path) {
  auto info = platform::systemFileSystem().stat(path);
  if (!info) die(info.error().message());
  return info->size;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The executable is a third of the tree and must reach the updater's
// minimum of 1 MiB, or the tool refuses the release.
std::uint64_t releaseMb(std::uint64_t mb) { return std::max<std::uint64_t>(mb, 3); }

std::string toolPath() { return join({updater::paths::dir(ownPath()), "kaldo-release"}); }

struct Packed {
  ChildRun run;
  std::uint64_t size = 0;
};

// The whole tool in a process of its own, like zip; the output folder is
// made afresh.
Packed packOurs(const std::string& tree, const std::string& out) {
  check(platform::removeTree(out), "remove");
  settle();
  Packed packed;
  // LeakSanitizer cannot run in a traced process: a sanitized build's tool
  // runs untraced, its peak unknown.
  packed.run = runChild(toolPath(), {"pack", "--from", tree, "--version", "1.0", "--out", out},
                        kSanitized ? Peak::None : Peak::Traced, "", "/dev/null");
  if (packed.run.status != 0) die("kaldo-release pack failed with status " + std::to_string(packed.run.status));
  packed.size = fileSize(join({out, "KALDO-1.0.zip"}));
  return packed;
}

// zip runs in the tree's folder, as a vendor zips the content of a release.
Packed packInfoZip(const std::string& tree, const std::string& archive) {
  check(platform::removeTree(archive), "remove");
  settle();
  Packed packed;
  packed.run = runChild("zip", {"-q", "-r", "-6", archive, "."}, Peak::Traced, tree);
  if (packed.run.status == 127) die("zip not found (scripts/install-deps installs it)");
  if (packed.run.status != 0) die("zip failed with status " + std::to_string(packed.run.status));
  packed.size = fileSize(archive);
  return packed;
}

// Every file and folder below root with its kind, sorted.
std::vector<std::string> listing(const std::string& root) {
  std::vector<std::string> entries;
  check(platform::walk(platform::systemFileSystem(), root,
                       [&](const std::string& path, const platform::FileInfo* info,
                           const updater::Error* error) -> updater::Expected<platform::WalkStep> {
                         if (error != nullptr) return updater::fail(*error);
                         if (path.size() == root.size()) return platform::WalkStep::Continue;
                         entries.push_back((info->isDirectory() ? "dir  " : "file ") + path.substr(root.size() + 1));
                         return platform::WalkStep::Continue;
                       }),
        "list " + root);
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Info-ZIP's unzip extracts the tool's archive to the tree, byte for byte.
void verifyWithUnzip(const std::string& archive, const std::string& tree, const std::string& destination) {
  check(platform::removeTree(destination), "remove");
  const ChildRun run = runChild("unzip", {"-q", archive, "-d", destination});
  if (run.status == 127) die("unzip not found (scripts/install-deps installs it)");
  if (run.status != 0) die("unzip failed on the tool's archive with status " + std::to_string(run.status));
  const std::vector<std::string> want = listing(tree);
  if (listing(destination) != want) die("the tool's archive extracts to another tree");
  for (const std::string& entry : want) {
    if (entry.rfind("file ", 0) != 0) continue;
    const std::string rel = entry.substr(5);
    auto a = platform::readFile(join({tree, rel}));
    auto b = platform::readFile(join({destination, rel}));
    if (!a || !b || *a != *b) die("the tool's archive holds other content for " + rel);
  }
  check(platform::removeTree(destination), "remove");
}

}  // namespace

int main(int argc, char** argv) {
  programName = "pack_bench";
  const std::vector<std::string> args(argv + 1, argv + argc);
  const Options options = parseOptions(args, join({platform::tempDir().value(), "kaldo_pack_bench"}));
  const int runs = options.runs;
  const std::string work = freshWorkFolder(options.work);
  const std::string tree = join({work, "release"});
  const std::string out = join({work, "published"});
  const std::string zipArchive = join({work, "info-zip.zip"});
  const std::string extracted = join({work, "extracted"});

  const std::uint64_t sizeMb = releaseMb(options.sizeMb);
  const TreeStats stats = makeTree(tree, sizeMb << 20, options.files, false);
  std::printf("release: %llu files, %.1f MB (one executable of %.1f MB)\n",
              static_cast<unsigned long long>(stats.files), mib(stats.bytes), mib((sizeMb << 20) / 3));

  // A first run of each, untimed, warms the page cache and shows that both
  // work.
  packInfoZip(tree, zipArchive);
  packOurs(tree, out);
  verifyWithUnzip(join({out, "KALDO-1.0.zip"}), tree, extracted);

  std::vector<double> oursTimes, zipTimes;
  double oursPeak = -1, zipPeak = -1;
  std::uint64_t oursSize = 0, zipSize = 0;
  for (int r = 0; r < runs; ++r) {
    // Each side goes first in every other run.
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (r % 2 == 0)) {
        const Packed p = packOurs(tree, out);
        oursTimes.push_back(p.run.seconds);
        oursPeak = std::max(oursPeak, p.run.peakMiB);
        oursSize = p.size;
      } else {
        const Packed p = packInfoZip(tree, zipArchive);
        zipTimes.push_back(p.run.seconds);
        zipPeak = std::max(zipPeak, p.run.peakMiB);
        zipSize = p.size;
      }
    }
  }

  const double oursMedian = median(oursTimes), zipMedian = median(zipTimes);
  std::printf("\n%-22s %10s %10s %10s %10s %12s\n", "packing", "median s", "min s", "max s", "peak MiB", "archive MB");
  std::printf("%-22s %10.3f %10.3f %10.3f %10s %12.2f\n", "zip -q -r -6", zipMedian, minOf(zipTimes), maxOf(zipTimes),
              mibText(zipPeak).c_str(), mib(zipSize));
  std::printf("%-22s %10.3f %10.3f %10.3f %10s %12.2f\n", "kaldo-release pack", oursMedian, minOf(oursTimes),
              maxOf(oursTimes), mibText(oursPeak).c_str(), mib(oursSize));
  std::printf("time ratio kaldo-release / zip: %.3f (median of %d runs each; target at most 1.0); fastest runs: %.3f\n",
              oursMedian / zipMedian, runs, minOf(oursTimes) / minOf(zipTimes));
  std::printf("size ratio kaldo-release / zip: %.4f (target at most 1.01)\n",
              static_cast<double>(oursSize) / static_cast<double>(zipSize));

  std::printf("\n%-22s %10s %10s %10s %10s\n", "peak memory", "ours MiB", "zip MiB", "ours s", "zip s");
  for (std::uint64_t asked : options.memorySizesMb) {
    const std::uint64_t mb = releaseMb(asked);
    const std::string memoryTree = join({work, "memory" + std::to_string(mb)});
    makeTree(memoryTree, mb << 20, std::max(options.files / 4, 20), false);
    const Packed zip = packInfoZip(memoryTree, zipArchive);
    const Packed ours = packOurs(memoryTree, out);
    std::printf("%-22s %10s %10s %10.3f %10.3f\n", (std::to_string(mb) + " MB release").c_str(),
                mibText(ours.run.peakMiB).c_str(), mibText(zip.run.peakMiB).c_str(), ours.run.seconds, zip.run.seconds);
    check(platform::removeTree(memoryTree), "remove");
  }
  check(platform::removeTree(work), "clean work folder");
  return 0;
}
