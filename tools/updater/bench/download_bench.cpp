// updater::downloadToFile (the download client of bootstrap mode, libcurl
// here, with the console progress line of bootstrap mode) against
// `curl -s -o` on the same URL in the same run, served over loopback by
// bench_http_server.py, and the peak resident memory of both at two file
// sizes (by default 50 MB and 1 GB). Prints a table with the ratio of the
// throughputs; asserts nothing about speed (the machine may be shared and
// noisy), but fails when a download fails or differs from the served file
// in size or SHA-256.
//
//   download_bench [--size-mb N] [--runs N] [--memory-sizes-mb A,B] [--work DIR]
//   (--files is taken like every benchmark's and not used; the size is 1 GB
//   unless --size-mb says otherwise)
//   download_bench --download-only URL DESTINATION SIZE STATS [--quiet]
//     (one download in a process of its own, its progress lines on standard
//     output; writes the number of progress calls to STATS and, unless
//     quiet, prints its peak memory in KiB as the last line)
//
// The server is the bench_http_server.py beside this program, started on
// 127.0.0.1 with a port of the system's choice and ended at the end.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/paths.h"
#include "bench_file.h"
#include "bench_server.h"
#include "bench_support.h"
#include "bootstrap/archive_download.h"
#include "bootstrap/bootstrap.h"
#include "bootstrap/console.h"
#include "crypto/file_digest.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace {

using namespace bench;

constexpr std::uint64_t kSeed = 20270611;
constexpr const char* kServedName = "release.bin";

struct Download {
  ChildRun run;
  std::int64_t progressCalls = 0;  // ours only
};

// Fresh and the same for every download: no earlier output, the served file
// in the page cache, nothing dirty left to write.
void prepare(const std::string& source, const std::string& destination) {
  check(platform::removeTree(destination), "remove");
  check(platform::removeTree(destination + ".part"), "remove");
  readThrough(source);
  settle();
}

// The downloaded file has the served file's size and digest, and no part
// file is left beside it; then it goes.
void verify(const std::string& destination, std::uint64_t size, const std::string& digest, const std::string& who) {
  if (platform::systemFileSystem().stat(destination + ".part")) die(who + ": a part file was left behind");
  const std::uint64_t got = fileSize(destination);
  if (got != size) {
    die(who + ": downloaded " + std::to_string(got) + " bytes instead of " + std::to_string(size));
  }
  auto hashed = updater::crypto::sha256File(destination);
  if (!hashed) die(who + ": " + hashed.error().message());
  if (*hashed != digest) die(who + ": the downloaded file's SHA-256 differs from the served file's");
  check(platform::removeTree(destination), "remove");
}

Download downloadCurl(const std::string& url, const std::string& source, const std::string& destination) {
  prepare(source, destination);
  // -q first: no ~/.curlrc; no proxy whatever the environment says.
  const ChildRun run =
      runChild("curl", {"-q", "-s", "-S", "--fail", "--noproxy", "*", "-o", destination, url}, Peak::Traced);
  if (run.status == 127) die("curl not found (the Debian package curl has it)");
  if (run.status != 0) die("curl failed with status " + std::to_string(run.status));
  return {run, 0};
}

// In a process of its own, like curl: both pay for starting a program. The
// progress lines go to /dev/null (into a pipe in a sanitized build, where
// the child reports its own peak memory).
Download downloadOurs(const std::string& url, const std::string& source, const std::string& destination,
                      std::uint64_t size, const std::string& stats) {
  prepare(source, destination);
  const std::vector<std::string> args = {"--download-only", url, destination, std::to_string(size), stats};
  std::vector<std::string> quiet = args;
  quiet.push_back("--quiet");
  const ChildRun run = kSanitized ? runChild(ownPath(), args, Peak::Reported)
                                  : runChild(ownPath(), quiet, Peak::Traced, "", "/dev/null");
  if (run.status != 0) die("updater::downloadToFile failed with status " + std::to_string(run.status));
  auto calls = platform::readFile(stats);
  if (!calls) die(calls.error().message());
  return {run, std::atoll(calls->c_str())};
}

// The child's side: one download as bootstrap mode makes it.
int downloadOnly(const std::vector<std::string>& args) {
  NullLogger log;
  const std::int64_t size = std::stoll(args[3]);
  updater::DownloadProgress progress(log);
  std::int64_t calls = 0, lastReceived = -1, lastTotal = -1;
  const auto status = updater::downloadToFile(
      args[1], args[2], size,
      [&](std::int64_t received, std::int64_t total) {
        ++calls;
        lastReceived = received;
        lastTotal = total;
        progress(received, total);
      },
      log);
  updater::printText("\n");
  check(status, "downloadToFile");
  if (lastReceived != size || lastTotal != size) {
    die("the last progress call said " + std::to_string(lastReceived) + " of " + std::to_string(lastTotal) +
        " bytes, not " + std::to_string(size) + " of " + std::to_string(size));
  }
  check(platform::writeFile(args[4], std::to_string(calls)), "write " + args[4]);
  if (args.size() == 5) std::printf("%ld\n", peakRssKiB());
  return 0;
}

// The served file's digest by coreutils' sha256sum, which owes nothing to
// the updater's code, so that a fault of sha256File cannot hide a wrong
// download.
std::string referenceDigest(const std::string& file, const std::string& output) {
  const ChildRun run = runChild("sha256sum", {file}, Peak::None, "", output);
  if (run.status != 0) die("sha256sum failed with status " + std::to_string(run.status));
  auto text = platform::readFile(output);
  if (!text) die(text.error().message());
  const std::string digest = text->substr(0, text->find(' '));
  if (digest.size() != 64) die("sha256sum printed no digest");
  return digest;
}

double throughput(std::uint64_t bytes, double seconds) { return mib(bytes) / seconds; }

}  // namespace

int main(int argc, char** argv) {
  programName = "download_bench";
  std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 5 || args.size() == 6) && args[0] == "--download-only") return downloadOnly(args);
  // 1 GB unless the command line says otherwise (a later option wins).
  args.insert(args.begin(), {"--size-mb", "1024"});
  const Options options = parseOptions(args, join({platform::tempDir().value(), "kaldo_download_bench"}));
  const std::uint64_t sizeMb = options.sizeMb;
  const int runs = options.runs;
  if (sizeMb == 0) die("--size-mb must be at least 1");
  const std::string script = serverScript();
  const std::string work = freshWorkFolder(options.work);

  // Neither side may go through a proxy: curl is told so, and our client
  // never proxies loopback, but nothing is left to either's reading of the
  // environment.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }

  const std::string served = join({work, "served"});
  const std::string source = join({served, kServedName});
  const std::uint64_t size = sizeMb << 20;
  makeRandomFile(source, size, kSeed);
  const std::string sumOutput = join({work, "sha256sum.txt"});
  const std::string digest = referenceDigest(source, sumOutput);
  Server server(script, served);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  const std::string url = base + kServedName;
  std::printf("file: %.1f MiB of random bytes, served by bench_http_server.py (sendfile) on 127.0.0.1:%d\n",
              mib(size), server.port());

  const std::string oursTarget = join({work, "ours.bin"});
  const std::string curlTarget = join({work, "curl.bin"});
  const std::string stats = join({work, "progress.txt"});
  // A first download of each, untimed, shows that both work.
  downloadCurl(url, source, curlTarget);
  verify(curlTarget, size, digest, "curl");
  downloadOurs(url, source, oursTarget, size, stats);
  verify(oursTarget, size, digest, "updater::downloadToFile");

  std::vector<double> curlTimes, oursTimes, pairRatios;
  double curlPeak = -1, oursPeak = -1;
  std::int64_t progressCalls = 0;
  for (int r = 0; r < runs; ++r) {
    // Each side goes first in every other run.
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (r % 2 == 0)) {
        const Download d = downloadOurs(url, source, oursTarget, size, stats);
        verify(oursTarget, size, digest, "updater::downloadToFile");
        oursTimes.push_back(d.run.seconds);
        oursPeak = std::max(oursPeak, d.run.peakMiB);
        progressCalls = std::max(progressCalls, d.progressCalls);
      } else {
        const Download d = downloadCurl(url, source, curlTarget);
        verify(curlTarget, size, digest, "curl");
        curlTimes.push_back(d.run.seconds);
        curlPeak = std::max(curlPeak, d.run.peakMiB);
      }
    }
    // The two of one run saw the same load, which drifts on a shared machine.
    pairRatios.push_back(curlTimes.back() / oursTimes.back());
  }

  const double curlMedian = median(curlTimes), oursMedian = median(oursTimes);
  std::printf("\n%-24s %10s %10s %10s %10s %10s\n", "download", "median s", "min s", "max s", "MiB/s", "peak MiB");
  std::printf("%-24s %10.3f %10.3f %10.3f %10.0f %10s\n", "curl -s -o", curlMedian, minOf(curlTimes),
              maxOf(curlTimes), throughput(size, curlMedian), mibText(curlPeak).c_str());
  std::printf("%-24s %10.3f %10.3f %10.3f %10.0f %10s\n", "updater::downloadToFile", oursMedian, minOf(oursTimes),
              maxOf(oursTimes), throughput(size, oursMedian), mibText(oursPeak).c_str());
  std::printf("ratio of throughputs downloadToFile / curl: %.3f (median of %d runs each; target at least 0.95); "
              "fastest runs: %.3f; median of the runs' own ratios: %.3f\n",
              curlMedian / oursMedian, runs, minOf(curlTimes) / minOf(oursTimes), median(pairRatios));
  std::printf("progress: %lld calls per download, each a console line (%s here), %.1f KiB per call on average\n",
              static_cast<long long>(progressCalls), kSanitized ? "into a pipe" : "to /dev/null",
              progressCalls > 0 ? static_cast<double>(size) / 1024.0 / static_cast<double>(progressCalls) : 0.0);

  std::printf("\n%-24s %10s %10s %10s %10s\n", "peak memory", "ours MiB", "curl MiB", "ours s", "curl s");
  for (std::uint64_t mb : options.memorySizesMb) {
    std::string name = kServedName;
    if (mb != sizeMb) {
      name = "memory" + std::to_string(mb) + ".bin";
      makeRandomFile(join({served, name}), mb << 20, kSeed + mb);
    }
    const std::string memorySource = join({served, name});
    const std::string memoryDigest = referenceDigest(memorySource, sumOutput);
    const Download curl = downloadCurl(base + name, memorySource, curlTarget);
    verify(curlTarget, mb << 20, memoryDigest, "curl");
    const Download ours = downloadOurs(base + name, memorySource, oursTarget, mb << 20, stats);
    verify(oursTarget, mb << 20, memoryDigest, "updater::downloadToFile");
    std::printf("%-24s %10s %10s %10.3f %10.3f\n", (std::to_string(mb) + " MB file").c_str(),
                mibText(ours.run.peakMiB).c_str(), mibText(curl.run.peakMiB).c_str(), ours.run.seconds,
                curl.run.seconds);
    if (name != kServedName) check(platform::removeTree(memorySource), "remove");
  }
  server.stop();
  check(platform::removeTree(work), "clean work folder");
  return 0;
}
