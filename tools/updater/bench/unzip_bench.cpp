// updater::unzip against Info-ZIP's unzip on the same archive in the same
// run, and the peak resident memory of both at two archive sizes (by
// default about 50 MB and 1 GB; --memory-sizes-mb gives the release sizes). Prints a
// table; asserts nothing about speed (the machine may be shared and noisy),
// but fails when an extraction differs from Info-ZIP's.
//
//   unzip_bench [--size-mb N] [--files N] [--runs N] [--memory-sizes-mb A,B] [--work DIR]
//   unzip_bench --extract-only ARCHIVE DESTINATION [--quiet]   (one extraction in a process of
//                                                              its own; prints its peak memory in KiB)
//
// The archive is made once by Info-ZIP's `zip -q -r` (deflate, default
// level) from a release tree like copy_tree_bench's, without service folders.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "bench_support.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "zip/unzip.h"

namespace {

using namespace bench;

constexpr std::size_t kBuffer = 1 << 20;

std::size_t readFull(platform::File& file, char* buffer, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = file.read(buffer + got, n - got);
    if (!r) die(r.error().message());
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

platform::File openRead(const std::string& path) {
  auto f = platform::systemFileSystem().openRead(path);
  if (!f) die(f.error().message());
  return std::move(*f);
}

std::uint64_t fileSize(const std::string& path) {
  auto info = platform::systemFileSystem().stat(path);
  if (!info) die(info.error().message());
  return info->size;
}

// Reads the archive through, so that both sides find it in the page cache.
void warm(const std::string& archive) {
  platform::File f = openRead(archive);
  std::vector<char> buffer(kBuffer);
  while (readFull(f, buffer.data(), buffer.size()) > 0) {
  }
}

// Every entry below `root` as "<kind> <relative path>", in walk order (byte
// order within a directory), so that two listings compare as they are.
std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> entries;
  auto walked = platform::walk(platform::systemFileSystem(), root,
                               [&](const std::string& path, const platform::FileInfo* info,
                                   const updater::Error* error) -> updater::Expected<platform::WalkStep> {
                                 if (error != nullptr) return updater::fail(*error);
                                 if (path.size() == root.size()) return platform::WalkStep::Continue;
                                 const char* kind = info->kind == platform::EntryKind::File        ? "file "
                                                    : info->kind == platform::EntryKind::Directory ? "dir  "
                                                                                                   : "other ";
                                 entries.push_back(kind + path.substr(root.size() + 1));
                                 return platform::WalkStep::Continue;
                               });
  check(walked, "list " + root);
  return entries;
}

bool sameContent(const std::string& a, const std::string& b) {
  platform::File fa = openRead(a), fb = openRead(b);
  static std::vector<char> ba(kBuffer), bb(kBuffer);
  for (;;) {
    const std::size_t na = readFull(fa, ba.data(), ba.size());
    const std::size_t nb = readFull(fb, bb.data(), bb.size());
    if (na != nb || !std::equal(ba.begin(), ba.begin() + static_cast<std::ptrdiff_t>(na), bb.begin())) return false;
    if (na == 0) return true;
  }
}

// The same paths, of the same kinds, and the same bytes in every file.
void compareTrees(const std::string& expected, const std::string& actual, const std::string& who) {
  const std::vector<std::string> want = listTree(expected), got = listTree(actual);
  if (want != got) {
    std::vector<std::string> a = want, b = got, missing, extra;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(extra));
    die(who + ": the extracted tree differs from Info-ZIP's (" + std::to_string(missing.size()) + " missing, " +
        std::to_string(extra.size()) + " extra" + (missing.empty() ? "" : "; missing: " + missing.front()) +
        (extra.empty() ? "" : "; extra: " + extra.front()) + ")");
  }
  std::size_t files = 0;
  for (const std::string& entry : want) {
    if (entry.rfind("file ", 0) != 0) continue;
    const std::string rel = entry.substr(5);
    if (!sameContent(join({expected, rel}), join({actual, rel}))) die(who + ": content differs from Info-ZIP's: " + rel);
    ++files;
  }
  if (files == 0) die(who + ": no file extracted");
}

// Fresh and the same for every extraction: the outputs of earlier runs gone,
// the archive in the page cache, nothing dirty left to write.
void prepare(const std::string& archive, const std::string& destination) {
  check(platform::removeTree(destination), "remove");
  warm(archive);
  settle();
}

ChildRun extractInfoZip(const std::string& archive, const std::string& destination) {
  prepare(archive, destination);
  const ChildRun run = runChild("unzip", {"-q", "-o", archive, "-d", destination}, Peak::Traced);
  if (run.status == 127) die("unzip not found (scripts/install-deps installs it)");
  if (run.status != 0) die("unzip failed with status " + std::to_string(run.status));
  return run;
}

// In a process of its own, like unzip: both pay for starting a program. Its
// peak memory is taken as Info-ZIP's is, except in a sanitized build, where
// LeakSanitizer could not run traced.
ChildRun extractOurs(const std::string& archive, const std::string& destination) {
  prepare(archive, destination);
  const ChildRun run =
      kSanitized ? runChild(ownPath(), {"--extract-only", archive, destination}, Peak::Reported)
                 : runChild(ownPath(), {"--extract-only", archive, destination, "--quiet"}, Peak::Traced);
  if (run.status != 0) die("updater::unzip failed with status " + std::to_string(run.status));
  return run;
}

// Zips the tree's content (paths relative to it) with Info-ZIP's defaults.
double zipTree(const std::string& tree, const std::string& archive) {
  check(platform::removeTree(archive), "remove");
  const ChildRun run = runChild("zip", {"-q", "-r", archive, "."}, Peak::None, tree);
  if (run.status == 127) die("zip not found (scripts/install-deps installs it)");
  if (run.status != 0) die("zip failed with status " + std::to_string(run.status));
  return run.seconds;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  programName = "unzip_bench";
  std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 3 || args.size() == 4) && args[0] == "--extract-only") {
    NullLogger log;
    // The engine extracts into a staging folder it has just made.
    check(platform::createDirectories(args[2]), "mkdir");
    check(updater::unzip(args[1], args[2], log), "unzip");
    if (args.size() == 3) std::printf("%ld\n", peakRssKiB());
    return 0;
  }
  // Releases of 120 MB and 2.4 GB make archives of about 50 MB and 1 GB.
  const Options options = parseOptions(args, join({platform::tempDir().value(), "kaldo_unzip_bench"}), {120, 2400});
  const std::uint64_t sizeMb = options.sizeMb;
  const int files = options.files, runs = options.runs;
  const std::vector<std::uint64_t>& memorySizes = options.memorySizesMb;
  // zip runs in the tree's folder: the other paths must not depend on it.
  const std::string work = freshWorkFolder(options.work);

  const std::string tree = join({work, "release"});
  const std::string archive = join({work, "release.zip"});
  const TreeStats stats = makeTree(tree, sizeMb << 20, files, false);
  const double zipSeconds = zipTree(tree, archive);
  check(platform::removeTree(tree), "remove");
  std::printf("release: %llu files, %.1f MB (one executable of %.1f MB)\n",
              static_cast<unsigned long long>(stats.files), mib(stats.bytes), mib((sizeMb << 20) / 3));
  std::printf("archive: %.1f MB, made by zip -q -r in %.1f s\n", mib(fileSize(archive)), zipSeconds);

  // Info-ZIP's extraction is the reference every other one is compared with.
  const std::string reference = join({work, "reference"});
  const std::string infoZipTarget = join({work, "info-zip"});
  const std::string oursTarget = join({work, "ours"});
  extractInfoZip(archive, reference);
  extractOurs(archive, oursTarget);
  compareTrees(reference, oursTarget, "updater::unzip");

  std::vector<double> infoZipTimes, oursTimes;
  double infoZipPeak = -1, oursPeak = -1;
  for (int r = 0; r < runs; ++r) {
    // Each side goes first in every other run.
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (r % 2 == 0)) {
        const ChildRun run = extractOurs(archive, oursTarget);
        compareTrees(reference, oursTarget, "updater::unzip");
        oursTimes.push_back(run.seconds);
        oursPeak = std::max(oursPeak, run.peakMiB);
      } else {
        const ChildRun run = extractInfoZip(archive, infoZipTarget);
        compareTrees(reference, infoZipTarget, "unzip");
        infoZipTimes.push_back(run.seconds);
        infoZipPeak = std::max(infoZipPeak, run.peakMiB);
      }
    }
  }
  check(platform::removeTree(oursTarget), "remove");
  check(platform::removeTree(infoZipTarget), "remove");
  check(platform::removeTree(reference), "remove");
  check(platform::removeTree(archive), "remove");

  const double infoZipMedian = median(infoZipTimes), oursMedian = median(oursTimes);
  std::printf("\n%-22s %10s %10s %10s %10s\n", "extraction", "median s", "min s", "max s", "peak MiB");
  std::printf("%-22s %10.3f %10.3f %10.3f %10s\n", "unzip -q -o (Info-ZIP)", infoZipMedian, minOf(infoZipTimes),
              maxOf(infoZipTimes), mibText(infoZipPeak).c_str());
  std::printf("%-22s %10.3f %10.3f %10.3f %10s\n", "updater::unzip", oursMedian, minOf(oursTimes), maxOf(oursTimes),
              mibText(oursPeak).c_str());
  std::printf("ratio updater::unzip / unzip: %.3f (median of %d runs each); fastest runs: %.3f\n",
              oursMedian / infoZipMedian, runs, minOf(oursTimes) / minOf(infoZipTimes));

  std::printf("\n%-22s %10s %10s %10s %10s %10s\n", "peak memory", "zip MB", "ours MiB", "unzip MiB", "ours s",
              "unzip s");
  for (std::uint64_t mb : memorySizes) {
    const std::string memoryTree = join({work, "memory" + std::to_string(mb)});
    const std::string memoryArchive = memoryTree + ".zip";
    makeTree(memoryTree, mb << 20, std::max(files / 4, 20), false);
    zipTree(memoryTree, memoryArchive);
    check(platform::removeTree(memoryTree), "remove");
    const ChildRun infoZip = extractInfoZip(memoryArchive, reference);
    const ChildRun ours = extractOurs(memoryArchive, oursTarget);
    compareTrees(reference, oursTarget, "updater::unzip");
    std::printf("%-22s %10.1f %10s %10s %10.3f %10.3f\n", (std::to_string(mb) + " MB release").c_str(),
                mib(fileSize(memoryArchive)), mibText(ours.peakMiB).c_str(), mibText(infoZip.peakMiB).c_str(),
                ours.seconds, infoZip.seconds);
    check(platform::removeTree(reference), "remove");
    check(platform::removeTree(oursTarget), "remove");
    check(platform::removeTree(memoryArchive), "remove");
  }
  check(platform::removeTree(work), "clean work folder");
  return 0;
}
