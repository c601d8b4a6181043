// updater::sha256File against `openssl dgst -sha256` on the same file in the
// same run, the file in the page cache for both, with `sha256sum` beside
// them for context, and the peak resident memory of each at two file sizes
// (by default 50 MB and 1 GB). Prints a table with the ratio of the times;
// asserts nothing about speed (the machine may be shared and noisy), but
// fails when a digest differs from OpenSSL's.
//
//   sha256_bench [--size-mb N] [--runs N] [--memory-sizes-mb A,B] [--work DIR]
//   (--files is taken like every benchmark's and not used; the size is 1 GB
//   unless --size-mb says otherwise)
//   sha256_bench --hash-only FILE DIGEST [--quiet]
//     (one digest in a process of its own, written to the file DIGEST;
//     unless quiet, prints its peak memory in KiB)
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/paths.h"
#include "bench_file.h"
#include "bench_support.h"
#include "crypto/file_digest.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace {

using namespace bench;

constexpr std::uint64_t kSeed = 20270612;

enum Tool { Ours, OpenSsl, Sha256sum, kTools };
constexpr std::array<const char*, kTools> kNames = {"updater::sha256File", "openssl dgst -sha256", "sha256sum"};

struct Digest {
  ChildRun run;
  std::string hex;
};

// The first word of a file: the digest that `openssl dgst -r` and
// sha256sum print before the file's name, or the one --hash-only writes.
std::string firstWord(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) die(text.error().message());
  std::string word;
  for (char c : *text) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) break;
    word += c;
  }
  return word;
}

// Each tool in a process of its own, so that every one pays for starting a
// program; the file is read through first so that each finds it in the
// page cache. Ours reports its peak memory itself in a sanitized build,
// where LeakSanitizer could not run traced.
Digest hash(Tool tool, const std::string& file, const std::string& output) {
  readThrough(file);
  check(platform::removeTree(output), "remove");
  ChildRun run;
  switch (tool) {
    case Ours:
      run = kSanitized ? runChild(ownPath(), {"--hash-only", file, output}, Peak::Reported)
                       : runChild(ownPath(), {"--hash-only", file, output, "--quiet"}, Peak::Traced);
      break;
    case OpenSsl:
      run = runChild("openssl", {"dgst", "-sha256", "-r", file}, Peak::Traced, "", output);
      break;
    case Sha256sum:
      run = runChild("sha256sum", {file}, Peak::Traced, "", output);
      break;
    case kTools:
      break;
  }
  if (run.status == 127) die(std::string(kNames[tool]) + ": not found");
  if (run.status != 0) die(std::string(kNames[tool]) + " failed with status " + std::to_string(run.status));
  return {run, firstWord(output)};
}

// Every tool's digest of the file, OpenSSL's first: the others must match it.
void checkDigest(const Digest& d, const std::string& expected, Tool tool) {
  if (d.hex.size() != 64 || d.hex != expected) {
    die(std::string(kNames[tool]) + " gives " + d.hex + " where openssl gives " + expected);
  }
}

int hashOnly(const std::vector<std::string>& args) {
  auto digest = updater::crypto::sha256File(args[1]);
  if (!digest) die("sha256File: " + digest.error().message());
  check(platform::writeFile(args[2], *digest + "\n"), "write " + args[2]);
  if (args.size() == 3) std::printf("%ld\n", peakRssKiB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  programName = "sha256_bench";
  std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 3 || args.size() == 4) && args[0] == "--hash-only") return hashOnly(args);
  // 1 GB unless the command line says otherwise (a later option wins).
  args.insert(args.begin(), {"--size-mb", "1024"});
  const Options options = parseOptions(args, join({platform::tempDir().value(), "kaldo_sha256_bench"}));
  const std::uint64_t sizeMb = options.sizeMb;
  const int runs = options.runs;
  if (sizeMb == 0) die("--size-mb must be at least 1");
  const std::string work = freshWorkFolder(options.work);

  const std::string file = join({work, "release.bin"});
  const std::string output = join({work, "digest.txt"});
  const std::uint64_t size = sizeMb << 20;
  makeRandomFile(file, size, kSeed);
  settle();
  std::printf("file: %.1f MiB of random bytes, read through before every run (in the page cache for each tool)\n",
              mib(size));

  // A first run of each, untimed: OpenSSL's digest is the reference.
  const std::string expected = hash(OpenSsl, file, output).hex;
  if (expected.size() != 64) die("openssl dgst printed no digest");
  checkDigest(hash(Ours, file, output), expected, Ours);
  checkDigest(hash(Sha256sum, file, output), expected, Sha256sum);

  std::array<std::vector<double>, kTools> times;
  std::array<double, kTools> peaks = {-1, -1, -1};
  std::vector<double> pairRatios;
  for (int r = 0; r < runs; ++r) {
    // Each tool goes first in every third run.
    for (int i = 0; i < kTools; ++i) {
      const Tool tool = static_cast<Tool>((r + i) % kTools);
      const Digest d = hash(tool, file, output);
      checkDigest(d, expected, tool);
      times[tool].push_back(d.run.seconds);
      peaks[tool] = std::max(peaks[tool], d.run.peakMiB);
    }
    // The tools of one run saw the same load, which drifts on a shared machine.
    pairRatios.push_back(times[Ours].back() / times[OpenSsl].back());
  }

  std::printf("\n%-22s %10s %10s %10s %10s %10s\n", "SHA-256", "median s", "min s", "max s", "MiB/s", "peak MiB");
  for (Tool tool : {OpenSsl, Sha256sum, Ours}) {
    const double m = median(times[tool]);
    std::printf("%-22s %10.3f %10.3f %10.3f %10.0f %10s\n", kNames[tool], m, minOf(times[tool]),
                maxOf(times[tool]), mib(size) / m, mibText(peaks[tool]).c_str());
  }
  std::printf("ratio of times sha256File / openssl: %.3f (median of %d runs each; target at most 1.1); fastest "
              "runs: %.3f; median of the runs' own ratios: %.3f\n",
              median(times[Ours]) / median(times[OpenSsl]), runs, minOf(times[Ours]) / minOf(times[OpenSsl]),
              median(pairRatios));
  std::printf("ratio of times sha256File / sha256sum: %.3f (for context)\n",
              median(times[Ours]) / median(times[Sha256sum]));

  std::printf("\n%-22s %10s %13s %13s %10s %10s %10s\n", "peak memory", "ours MiB", "openssl MiB", "sha256sum MiB",
              "ours s", "openssl s", "sha256sum s");
  for (std::uint64_t mb : options.memorySizesMb) {
    std::string memoryFile = file;
    if (mb != sizeMb) {
      memoryFile = join({work, "memory" + std::to_string(mb) + ".bin"});
      makeRandomFile(memoryFile, mb << 20, kSeed + mb);
      settle();
    }
    const Digest openssl = hash(OpenSsl, memoryFile, output);
    if (openssl.hex.size() != 64) die("openssl dgst printed no digest");
    const Digest ours = hash(Ours, memoryFile, output);
    checkDigest(ours, openssl.hex, Ours);
    const Digest coreutils = hash(Sha256sum, memoryFile, output);
    checkDigest(coreutils, openssl.hex, Sha256sum);
    std::printf("%-22s %10s %13s %13s %10.3f %10.3f %10.3f\n", (std::to_string(mb) + " MB file").c_str(),
                mibText(ours.run.peakMiB).c_str(), mibText(openssl.run.peakMiB).c_str(),
                mibText(coreutils.run.peakMiB).c_str(), ours.run.seconds, openssl.run.seconds,
                coreutils.run.seconds);
    if (memoryFile != file) check(platform::removeTree(memoryFile), "remove");
  }
  check(platform::removeTree(work), "clean work folder");
  return 0;
}
