// Delta updates on real consecutive releases: what an update of an installed
// release downloads by our chunk plan, against casync and zsync on the same
// trees, with the pairwise delta tools (zstd --patch-from, xdelta3, bsdiff)
// for reference; the chunked archive against Info-ZIP's `zip -q -r -6`; the
// chunk index against the archive; and the plan's time and peak memory
// against `openssl dgst -sha256` over the installed folder. Prints tables
// and ratios; asserts nothing about speed or size (the machine may be shared
// and noisy), but fails when a tool fails or zsync does not rebuild the
// archive exactly.
//
//   delta_bench --releases A,B,... [--chunk-sizes 16,64,256/8,32,128/...]
//               [--pairwise 1|0] [--runs N] [--memory-sizes-mb A,B] [--work DIR]
//   delta_bench [--size-mb N] [--files N] ...   (synthetic releases)
//
// --releases names release folders, oldest first (scripts/fetch-bench-releases
// lays out real ones); each folder's name is its version. The updates
// measured are from the previous release, from three back and from the
// oldest, each to the newest. Without --releases, five synthetic releases of
// --size-mb and --files stand in, each with a tenth of the files of the one
// before changed (bytes inserted, or rewritten). --chunk-sizes gives the
// settings compared, in KiB, the first the one timed (by default ours,
// 16,64,256, then 8,32,128 and 32,128,512); --pairwise 0 leaves out the
// pairwise tools (bsdiff takes minutes on a 100 MB file). The plan's time and
// memory are also measured on synthetic installations of the
// --memory-sizes-mb sizes (by default 50, 300 and 1024 MB) with a tenth of
// their files changed.
//
// casync chunks a whole tree as one stream with its default sizes
// (16/64/256 KiB) into a store of compressed chunks; what an update with the
// old tree as seed fetches is the new store's chunks that the old tree's
// store lacks, by their compressed sizes. zsync runs for real against
// bench_http_server.py with the old release's archive as its seed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "bench_server.h"
#include "bench_support.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace {

using namespace bench;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

std::uint64_t fileSize(const std::string& path) {
  auto info = platform::systemFileSystem().stat(path);
  if (!info) die(info.error().message());
  return info->size;
}

std::string toolPath() { return join({updater::paths::dir(ownPath()), "kaldo-release"}); }

void run(const std::string& program, const std::vector<std::string>& args, const std::string& workDir = "",
         const std::string& output = "/dev/null") {
  const ChildRun r = runChild(program, args, Peak::None, workDir, output);
  if (r.status == 127) die(program + " not found (scripts/install-deps installs it)");
  if (r.status != 0) die(program + " failed with status " + std::to_string(r.status));
}

// The same with its standard error discarded too: zstd prints advice on
// every patch.
void runQuietly(const std::string& program, const std::vector<std::string>& args) {
  const ChildRun r = runChild(program, args, Peak::None, "", "/dev/null", {}, "/dev/null");
  if (r.status == 127) die(program + " not found (scripts/install-deps installs it)");
  if (r.status != 0) die(program + " failed with status " + std::to_string(r.status));
}

// The files below root, relative, "/" between elements, sorted.
std::vector<std::string> filesOf(const std::string& root) {
  std::vector<std::string> files;
  check(platform::walk(platform::systemFileSystem(), root,
                       [&](const std::string& path, const platform::FileInfo* info,
                           const updater::Error* error) -> updater::Expected<platform::WalkStep> {
                         if (error != nullptr) return updater::fail(*error);
                         if (path.size() > root.size() && !info->isDirectory()) {
                           files.push_back(path.substr(root.size() + 1));
                         }
                         return platform::WalkStep::Continue;
                       }),
        "list " + root);
  std::sort(files.begin(), files.end());
  return files;
}

// The chunk files of a casync store by name, with their sizes.
std::map<std::string, std::uint64_t> storeChunks(const std::string& store) {
  std::map<std::string, std::uint64_t> chunks;
  for (const std::string& rel : filesOf(store)) {
    if (rel.size() > 6 && rel.compare(rel.size() - 6, 6, ".cacnk") == 0) {
      chunks[updater::paths::base(rel)] = fileSize(join({store, rel}));
    }
  }
  return chunks;
}

struct Release {
  std::string version;
  std::string tree;
};

struct ChunkSetting {
  std::string text;  // "16,64,256"
};

struct Published {
  std::string folder, archive, index, manifest;
  std::uint64_t archiveSize = 0, indexSize = 0;
  double seconds = 0;
  double peakMiB = -1;
};

Published pack(const Release& release, const std::string& out, const ChunkSetting& sizes) {
  check(platform::removeTree(out), "remove");
  settle();
  Published p;
  p.folder = out;
  // Its warnings (a release without Updater.exe) only on a failure.
  const std::string errors = out + "-stderr.txt";
  check(platform::createDirectories(updater::paths::dir(out)), "mkdir");
  const ChildRun r = runChild(toolPath(),
                              {"pack", "--from", release.tree, "--version", release.version, "--out", out,
                               "--chunk-sizes", sizes.text},
                              kSanitized ? Peak::None : Peak::Traced, "", "/dev/null", {}, errors);
  if (r.status != 0) {
    die("kaldo-release pack of " + release.tree + " failed with status " + std::to_string(r.status) + ": " +
        platform::readFile(errors).value_or(""));
  }
  p.seconds = r.seconds;
  p.peakMiB = r.peakMiB;
  p.archive = join({out, "KALDO-" + release.version + ".zip"});
  p.index = join({out, "KALDO-" + release.version + ".chunks"});
  p.manifest = join({out, "latest.json"});
  p.archiveSize = fileSize(p.archive);
  p.indexSize = fileSize(p.index);
  return p;
}

double zipSeconds(const std::string& tree, const std::string& archive, std::uint64_t* size) {
  check(platform::removeTree(archive), "remove");
  settle();
  const ChildRun r = runChild("zip", {"-q", "-r", "-6", archive, "."}, Peak::None, tree);
  if (r.status == 127) die("zip not found (scripts/install-deps installs it)");
  if (r.status != 0) die("zip failed with status " + std::to_string(r.status));
  *size = fileSize(archive);
  return r.seconds;
}

// A number of the plan's JSON output ("download_bytes": 123).
std::uint64_t jsonNumber(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\": ";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) die("the plan's JSON has no " + name + ":\n" + json);
  return std::strtoull(json.c_str() + at + key.size(), nullptr, 10);
}

struct PlanRun {
  std::uint64_t bytes = 0, requests = 0, archive = 0, unchanged = 0, changed = 0, added = 0;
  double seconds = 0;
  double peakMiB = -1;
};

PlanRun plan(const Published& published, const std::string& installed, const std::string& output) {
  const ChildRun r = runChild(toolPath(), {"plan", "--manifest", published.manifest, "--installed", installed, "--json"},
                              kSanitized ? Peak::None : Peak::Traced, "", output);
  if (r.status != 0) die("kaldo-release plan failed with status " + std::to_string(r.status));
  auto json = platform::readFile(output);
  if (!json) die(json.error().message());
  PlanRun p;
  p.bytes = jsonNumber(*json, "download_bytes");
  p.requests = jsonNumber(*json, "requests");
  p.archive = jsonNumber(*json, "archive_bytes");
  p.unchanged = jsonNumber(*json, "unchanged");
  p.changed = jsonNumber(*json, "changed");
  p.added = jsonNumber(*json, "new");
  p.seconds = r.seconds;
  p.peakMiB = r.peakMiB;
  return p;
}

// openssl dgst -sha256 over every file of a tree, in as few processes as the
// command line allows.
double opensslSeconds(const std::string& tree) {
  const std::vector<std::string> files = filesOf(tree);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < files.size();) {
    std::vector<std::string> args = {"dgst", "-sha256"};
    std::size_t bytes = 0;
    for (; i < files.size() && bytes < (512u << 10); ++i) {
      args.push_back(join({tree, files[i]}));
      bytes += args.back().size() + 1;
    }
    run("openssl", args);
  }
  return seconds(Clock::now() - start);
}

// Times the plan of `installed` against openssl over it, alternating, and
// keeps the plan's figures of the last run and its highest peak.
struct PlanTiming {
  PlanRun plan;
  double planMedian = 0, opensslMedian = 0;
};

PlanTiming timePlan(const Published& published, const std::string& installed, const std::string& output, int runs) {
  PlanTiming t;
  // Untimed first runs: the page cache holds the folder for both sides.
  t.plan = plan(published, installed, output);
  opensslSeconds(installed);
  std::vector<double> ours, openssl;
  for (int r = 0; r < runs; ++r) {
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (r % 2 == 0)) {
        const PlanRun p = plan(published, installed, output);
        ours.push_back(p.seconds);
        t.plan.peakMiB = std::max(t.plan.peakMiB, p.peakMiB);
      } else {
        openssl.push_back(opensslSeconds(installed));
      }
    }
  }
  t.planMedian = median(ours);
  t.opensslMedian = median(openssl);
  return t;
}

struct Pairwise {
  std::uint64_t zstd = 0, xdelta = 0, bsdiff = 0;
  double zstdSeconds = 0, xdeltaSeconds = 0, bsdiffSeconds = 0;
  std::size_t files = 0;
};

// The pairwise tools on each file of `to` that is not the same in `from`,
// a new file against a base of one byte.
Pairwise pairwise(const std::string& from, const std::string& to, const std::string& work) {
  check(platform::removeTree(work), "remove");
  check(platform::createDirectories(work), "mkdir");
  // A new file's base: one byte, as bsdiff cannot map an empty file.
  const std::string empty = join({work, "empty"});
  check(platform::writeFile(empty, std::string(1, '\0')), "write");
  const std::string patch = join({work, "patch"});
  Pairwise p;
  auto timed = [&](const std::string& program, const std::vector<std::string>& args, double* total) {
    const auto start = Clock::now();
    runQuietly(program, args);
    *total += seconds(Clock::now() - start);
    const std::uint64_t size = fileSize(patch);
    check(platform::removeTree(patch), "remove");
    return size;
  };
  for (const std::string& rel : filesOf(to)) {
    const std::string now = join({to, rel});
    std::string base = join({from, rel});
    auto before = platform::systemFileSystem().stat(base);
    if (before && before->size == fileSize(now)) {
      auto a = platform::readFile(base);
      auto b = platform::readFile(now);
      if (a && b && *a == *b) continue;
    }
    if (!before) base = empty;
    ++p.files;
    p.zstd += timed("zstd", {"-q", "-f", "-19", "--long=31", "--patch-from=" + base, now, "-o", patch},
                    &p.zstdSeconds);
    p.xdelta += timed("xdelta3", {"-9", "-e", "-f", "-s", base, now, patch}, &p.xdeltaSeconds);
    p.bsdiff += timed("bsdiff", {base, now, patch}, &p.bsdiffSeconds);
  }
  check(platform::removeTree(work), "remove");
  return p;
}

// Bytes the server has sent so far.
std::uint64_t served(int port, const std::string& scratch) {
  run("curl", {"-s", "--noproxy", "*", "http://127.0.0.1:" + std::to_string(port) + "/.sent"}, "", scratch);
  auto text = platform::readFile(scratch);
  if (!text) die(text.error().message());
  return std::strtoull(text->c_str(), nullptr, 10);
}

// Changes a tenth of the files of a tree (every tenth by path, from a place
// that moves with `generation`): half of them by 100 bytes inserted a third
// of the way in, half rewritten.
void evolve(const std::string& tree, std::uint64_t generation) {
  const std::vector<std::string> files = filesOf(tree);
  std::mt19937_64 rng(generation);
  for (std::size_t i = generation % 10; i < files.size(); i += 10) {
    const std::string path = join({tree, files[i]});
    auto data = platform::readFile(path);
    if (!data) die(data.error().message());
    if ((i / 10) % 2 == 0) {
      data->insert(data->size() / 3, content(rng, 100, false));
    } else {
      *data = content(rng, data->size(), (i / 10) % 4 == 1);
    }
    check(platform::writeFile(path, *data), "write");
  }
}

// A synthetic installation of `mb` MB in `folder`/old and the next release,
// with a tenth of its files changed, in `folder`/new.
Release syntheticUpdate(const std::string& folder, std::uint64_t mb, int files) {
  const std::string old = join({folder, "old"});
  const Release next{"2.0", join({folder, "new"})};
  check(platform::removeTree(folder), "remove");
  makeTree(old, std::max<std::uint64_t>(mb, 3) << 20, std::max(files, 20), false, 20261219);
  run("cp", {"-a", old, next.tree});
  evolve(next.tree, 1);
  return next;
}

// Synthetic releases: the first of makeTree, each next one a copy with a
// tenth of the files changed, half by an insertion of a few bytes inside,
// half rewritten.
std::vector<Release> syntheticReleases(const std::string& work, std::uint64_t sizeMb, int files, int count) {
  std::vector<Release> releases;
  for (int i = 0; i < count; ++i) {
    Release r{"1." + std::to_string(i), join({work, "synthetic", "1." + std::to_string(i)})};
    if (i == 0) {
      makeTree(r.tree, std::max<std::uint64_t>(sizeMb, 3) << 20, files, false, 20261218);
    } else {
      run("cp", {"-a", releases.back().tree, r.tree});
      evolve(r.tree, static_cast<std::uint64_t>(i));
    }
    releases.push_back(r);
  }
  return releases;
}

// The manifest without its chunk fields: what an updater that takes the
// whole archive reads.
std::string withoutChunkFields(const std::string& manifest) {
  std::vector<std::string> kept;
  std::stringstream lines(manifest);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"chunks_") == std::string::npos) kept.push_back(line);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    std::string line = kept[i];
    // The field before the closing brace takes no comma.
    if (i + 1 < kept.size() && kept[i + 1].rfind("}", 0) == 0 && !line.empty() && line.back() == ',') line.pop_back();
    out += line + "\n";
  }
  return out;
}

struct UpdateRun {
  ChildRun run;
  std::uint64_t received = 0;  // by the server, manifest and index included
};

// One bootstrap run of the built updater over a copy of `installed`, against
// the manifest at `manifestUrl`; the result must be exactly `expected`.
UpdateRun runUpdate(const std::string& updater, const std::string& installed, const std::string& expected,
                    const std::string& manifestUrl, const std::string& side, int port, const std::string& scratch) {
  check(platform::removeTree(side), "remove");
  for (const char* dir : {"temp", "appdata"}) check(platform::createDirectories(join({side, dir})), "mkdir");
  const std::string install = join({side, "install"});
  run("cp", {"-a", installed, install});
  settle();
  const std::uint64_t before = served(port, scratch);
  UpdateRun u;
  // Ends any KALDO.exe of this machine and takes its machine-wide lock, as
  // the apply benchmark does where it cannot isolate the updater: the
  // server it downloads from is on this machine's loopback.
  u.run = runChild(updater,
                   {"--install-dir", install, "--manifest-url", manifestUrl, "--no-launch", "--log",
                    join({side, "run.log"})},
                   kSanitized ? Peak::None : Peak::Traced, "", "/dev/null",
                   {"TMPDIR=" + join({side, "temp"}), "APPDATA=" + join({side, "appdata"}),
                    "LOCALAPPDATA=" + join({side, "appdata"})});
  if (u.run.status != 0) die("Updater failed with status " + std::to_string(u.run.status) + "; see " + side);
  u.received = served(port, scratch) - before;
  // Every file of the release, byte for byte; an update removes no file,
  // so one that the release dropped stays, as do the former files beside
  // the replaced ones.
  for (const std::string& rel : filesOf(expected)) {
    auto want = platform::readFile(join({expected, rel}));
    auto got = platform::readFile(join({install, rel}));
    if (!want || !got || *want != *got) die("the update did not leave the release's " + rel + "; see " + side);
  }
  return u;
}

// Serves `release` packed into a folder of its own, with a manifest for the
// delta path (latest.json) and one without the chunk fields (full.json).
struct Site {
  std::string folder;
  std::unique_ptr<Server> server;
  std::string deltaUrl, fullUrl;
};

Site serveRelease(const Release& release, const std::string& folder, const ChunkSetting& sizes) {
  Site site;
  site.folder = folder;
  pack(release, folder, sizes);
  auto manifest = platform::readFile(join({folder, "latest.json"}));
  if (!manifest) die(manifest.error().message());
  check(platform::writeFile(join({folder, "full.json"}), withoutChunkFields(*manifest)), "write");
  site.server = std::make_unique<Server>(serverScript(), folder);
  const std::string base = "http://127.0.0.1:" + std::to_string(site.server->port()) + "/";
  site.deltaUrl = base + "latest.json";
  site.fullUrl = base + "full.json";
  return site;
}

}  // namespace

int main(int argc, char** argv) {
  programName = "delta_bench";
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> folders, rest;
  std::vector<ChunkSetting> settings;
  bool withPairwise = true;
  auto split = [](const std::string& text, char separator) {
    std::vector<std::string> items;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, separator);) {
      if (!item.empty()) items.push_back(item);
    }
    return items;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--releases" && hasValue) {
      folders = split(args[++i], ',');
    } else if (args[i] == "--chunk-sizes" && hasValue) {
      for (const std::string& s : split(args[++i], '/')) settings.push_back({s});
    } else if (args[i] == "--pairwise" && hasValue) {
      withPairwise = args[++i] != "0";
    } else {
      rest.push_back(args[i]);
    }
  }
  const Options options = parseOptions(rest, join({platform::tempDir().value(), "kaldo_delta_bench"}), {50, 300, 1024});
  if (settings.empty()) settings = {{"16,64,256"}, {"8,32,128"}, {"32,128,512"}};
  const int runs = options.runs;
  const std::string work = freshWorkFolder(options.work);
  // Neither curl nor zsync may go through a proxy to the loopback server.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }

  std::vector<Release> releases;
  if (folders.empty()) {
    releases = syntheticReleases(work, options.sizeMb, options.files, 5);
  } else {
    for (const std::string& folder : folders) {
      auto absolute = platform::absolutePath(folder);
      if (!absolute) die(absolute.error().message());
      releases.push_back({updater::paths::base(*absolute), *absolute});
    }
  }
  if (releases.size() < 2) die("at least two releases are needed");
  std::printf("%-10s %8s %10s\n", "release", "files", "MB");
  for (const Release& r : releases) {
    std::uint64_t bytes = 0;
    const std::vector<std::string> files = filesOf(r.tree);
    for (const std::string& rel : files) bytes += fileSize(join({r.tree, rel}));
    std::printf("%-10s %8zu %10.1f\n", r.version.c_str(), files.size(), mib(bytes));
  }

  // Every release packed with every chunk setting.
  std::vector<std::vector<Published>> published(settings.size());
  for (std::size_t s = 0; s < settings.size(); ++s) {
    std::string name = settings[s].text;
    std::replace(name.begin(), name.end(), ',', '-');
    for (const Release& r : releases) {
      published[s].push_back(pack(r, join({work, "published", name, r.version}), settings[s]));
    }
  }

  // The archive and the index against zip -6, on the newest release.
  const Release& newest = releases.back();
  const std::string zipArchive = join({work, "info-zip.zip"});
  const std::string timedOut = join({work, "timed"});
  std::uint64_t zipSize = 0;
  zipSeconds(newest.tree, zipArchive, &zipSize);
  pack(newest, timedOut, settings[0]);
  std::vector<double> packTimes, zipTimes;
  double packPeak = -1;
  for (int r = 0; r < runs; ++r) {
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (r % 2 == 0)) {
        const Published p = pack(newest, timedOut, settings[0]);
        packTimes.push_back(p.seconds);
        packPeak = std::max(packPeak, p.peakMiB);
      } else {
        zipTimes.push_back(zipSeconds(newest.tree, zipArchive, &zipSize));
      }
    }
  }
  std::printf("\n=== the archive and its chunk index (release %s) ===\n", newest.version.c_str());
  std::printf("%-24s %12s %10s %12s %10s\n", "", "archive MB", "/ zip -6", "index KiB", "% archive");
  std::printf("%-24s %12.2f %10s %12s %10s\n", "zip -q -r -6", mib(zipSize), "1.000", "", "");
  for (std::size_t s = 0; s < settings.size(); ++s) {
    const Published& p = published[s].back();
    std::printf("%-24s %12.2f %10.4f %12.1f %9.3f%%\n", ("pack, chunks " + settings[s].text).c_str(), mib(p.archiveSize),
                static_cast<double>(p.archiveSize) / static_cast<double>(zipSize),
                static_cast<double>(p.indexSize) / 1024.0,
                100.0 * static_cast<double>(p.indexSize) / static_cast<double>(p.archiveSize));
  }
  std::printf("pack time %.3f s, zip %.3f s (medians of %d runs each; pack's peak %s MiB): ratio %.3f "
              "(target at most 1.0); fastest runs: %.3f\n",
              median(packTimes), median(zipTimes), runs, mibText(packPeak).c_str(),
              median(packTimes) / median(zipTimes), minOf(packTimes) / minOf(zipTimes));
  std::printf("archive / zip -6: %.4f (target at most 1.03); index / archive: %.3f%% (target at most 0.5%%)\n",
              static_cast<double>(published[0].back().archiveSize) / static_cast<double>(zipSize),
              100.0 * static_cast<double>(published[0].back().indexSize) /
                  static_cast<double>(published[0].back().archiveSize));

  // The updates measured: from the previous release, from three back and
  // from the oldest, each to the newest.
  const std::size_t last = releases.size() - 1;
  std::vector<std::size_t> from = {last - 1};
  if (last >= 3) from.push_back(last - 3);
  if (std::find(from.begin(), from.end(), 0) == from.end()) from.push_back(0);

  // casync: a store per release, the fetched chunks those the seed's lacks.
  std::map<std::size_t, std::map<std::string, std::uint64_t>> casyncStores;
  std::map<std::size_t, std::uint64_t> casyncIndex;
  std::vector<std::size_t> involved = from;
  involved.push_back(last);
  for (std::size_t i : involved) {
    const std::string store = join({work, "casync", releases[i].version + ".castr"});
    const std::string caidx = join({work, "casync", releases[i].version + ".caidx"});
    check(platform::createDirectories(join({work, "casync"})), "mkdir");
    run("casync", {"make", "--store=" + store, caidx, releases[i].tree});
    casyncStores[i] = storeChunks(store);
    casyncIndex[i] = fileSize(caidx);
  }

  // zsync: the newest archive served with its control file.
  const std::string servedFolder = join({work, "served"});
  check(platform::createDirectories(servedFolder), "mkdir");
  const std::string newestName = "KALDO-" + newest.version + ".zip";
  run("cp", {published[0].back().archive, join({servedFolder, newestName})});
  run("zsyncmake", {"-o", join({servedFolder, newestName + ".zsync"}), "-u", newestName,
                    join({servedFolder, newestName})});
  const std::uint64_t zsyncControl = fileSize(join({servedFolder, newestName + ".zsync"}));
  Server server(serverScript(), servedFolder);
  const std::string scratch = join({work, "scratch.txt"});
  auto newestBytes = platform::readFile(published[0].back().archive);
  if (!newestBytes) die(newestBytes.error().message());

  struct Update {
    std::size_t from = 0;
    std::vector<PlanRun> plans;  // one a chunk setting
    std::uint64_t casync = 0, zsync = 0;
  };
  std::vector<Update> updates;
  for (std::size_t f : from) {
    Update u;
    u.from = f;
    for (std::size_t s = 0; s < settings.size(); ++s) {
      u.plans.push_back(plan(published[s].back(), releases[f].tree, scratch));
    }
    for (const auto& [name, size] : casyncStores[last]) {
      if (casyncStores[f].count(name) == 0) u.casync += size;
    }
    const std::string rebuilt = join({work, "zsync-out.zip"});
    check(platform::removeTree(rebuilt), "remove");
    const std::uint64_t before = served(server.port(), scratch);
    run("zsync", {"-q", "-i", published[0][f].archive, "-o", rebuilt,
                  "http://127.0.0.1:" + std::to_string(server.port()) + "/" + newestName + ".zsync"},
        work);
    u.zsync = served(server.port(), scratch) - before;
    auto rebuiltBytes = platform::readFile(rebuilt);
    if (!rebuiltBytes || *rebuiltBytes != *newestBytes) die("zsync did not rebuild the archive exactly");
    check(platform::removeTree(rebuilt), "remove");
    updates.push_back(u);
  }

  std::printf("\n=== what an update downloads (MB; the plan's chunks %s) ===\n", settings[0].text.c_str());
  std::printf("%-12s %15s %9s %9s %9s %9s %9s %9s %9s %10s\n", "update", "files same/chg/new", "plan", "requests",
              "casync", "/casync", "zsync", "/zsync", "archive", "/archive");
  for (const Update& u : updates) {
    const PlanRun& p = u.plans[0];
    const std::string name = releases[u.from].version + "->" + newest.version;
    const std::string counts =
        std::to_string(p.unchanged) + "/" + std::to_string(p.changed) + "/" + std::to_string(p.added);
    std::printf("%-12s %15s %9.2f %9llu %9.2f %9.3f %9.2f %9.3f %9.2f %10.3f\n", name.c_str(), counts.c_str(),
                mib(p.bytes), static_cast<unsigned long long>(p.requests), mib(u.casync),
                static_cast<double>(p.bytes) / static_cast<double>(u.casync), mib(u.zsync),
                static_cast<double>(p.bytes) / static_cast<double>(u.zsync), mib(p.archive),
                static_cast<double>(p.bytes) / static_cast<double>(p.archive));
  }
  std::printf("index files: ours %.1f KiB, casync's .caidx %.1f KiB, zsync's control file %.1f KiB "
              "(zsync's figure includes its control file; the others do not include their index)\n",
              static_cast<double>(published[0].back().indexSize) / 1024.0,
              static_cast<double>(casyncIndex[last]) / 1024.0, static_cast<double>(zsyncControl) / 1024.0);
  std::printf("target: plan at most 1.1x casync's bytes\n");

  std::printf("\n=== the plan's bytes by chunk sizes (KiB), against casync ===\n");
  std::printf("%-12s", "update");
  for (const ChunkSetting& s : settings) std::printf(" %20s", s.text.c_str());
  std::printf("\n");
  for (const Update& u : updates) {
    std::printf("%-12s", (releases[u.from].version + "->" + newest.version).c_str());
    for (const PlanRun& p : u.plans) {
      char cell[64];
      std::snprintf(cell, sizeof cell, "%.2f MB %.3fx", mib(p.bytes),
                    static_cast<double>(p.bytes) / static_cast<double>(u.casync));
      std::printf(" %20s", cell);
    }
    std::printf("\n");
  }
  std::printf("%-12s", "index KiB");
  for (std::size_t s = 0; s < settings.size(); ++s) {
    std::printf(" %20.1f", static_cast<double>(published[s].back().indexSize) / 1024.0);
  }
  std::printf("\n");

  if (withPairwise) {
    std::printf("\n=== pairwise tools on the files that differ, for reference (MB, seconds) ===\n");
    std::printf("%-12s %6s %9s %9s %9s %9s %9s %9s %9s\n", "update", "files", "plan", "zstd", "s", "xdelta3", "s",
                "bsdiff", "s");
    for (const Update& u : updates) {
      const Pairwise p = pairwise(releases[u.from].tree, newest.tree, join({work, "pairwise"}));
      std::printf("%-12s %6zu %9.2f %9.2f %9.1f %9.2f %9.1f %9.2f %9.1f\n",
                  (releases[u.from].version + "->" + newest.version).c_str(), p.files, mib(u.plans[0].bytes),
                  mib(p.zstd), p.zstdSeconds, mib(p.xdelta), p.xdeltaSeconds, mib(p.bsdiff), p.bsdiffSeconds);
    }
  }

  std::printf("\n=== the plan's time and peak memory against openssl dgst -sha256 over the installed folder ===\n");
  std::printf("%-26s %10s %10s %10s %10s\n", "installed", "plan s", "openssl s", "ratio", "peak MiB");
  for (const Update& u : updates) {
    const PlanTiming t = timePlan(published[0].back(), releases[u.from].tree, scratch, runs);
    std::printf("%-26s %10.3f %10.3f %10.3f %10s\n", ("release " + releases[u.from].version).c_str(), t.planMedian,
                t.opensslMedian, t.planMedian / t.opensslMedian, mibText(t.plan.peakMiB).c_str());
  }
  for (std::uint64_t mb : options.memorySizesMb) {
    const std::string old = join({work, "memory", "old"});
    const Release next = syntheticUpdate(join({work, "memory"}), mb, options.files);
    const Published p = pack(next, join({work, "memory", "published"}), settings[0]);
    const PlanTiming t = timePlan(p, old, scratch, runs);
    char name[64];
    std::snprintf(name, sizeof name, "synthetic %llu MB, 1/10 chg", static_cast<unsigned long long>(mb));
    std::printf("%-26s %10.3f %10.3f %10.3f %10s\n", name, t.planMedian, t.opensslMedian,
                t.planMedian / t.opensslMedian, mibText(t.plan.peakMiB).c_str());
  }
  std::printf("target: plan at most 1.5x openssl's time (medians of %d runs each), under 32 MiB\n", runs);

  // Whole updates by the built updater over loopback: the delta path
  // against the whole archive, on the same installation.
  const std::string updater = join({updater::paths::dir(ownPath()), "Updater.exe"});
  if (!platform::systemFileSystem().stat(updater)) die("no Updater.exe beside this program (build the Updater target)");
  std::printf("\n=== an update by Updater.exe in bootstrap mode over loopback: delta against the whole archive ===\n");
  std::printf("%-26s %11s %11s %9s %9s %9s %9s %10s %10s\n", "update", "delta MB", "full MB", "/plan", "delta s",
              "full s", "/full", "delta MiB", "full MiB");
  auto compare = [&](const std::string& name, const std::string& installed, const Release& target, const Site& site,
                     std::uint64_t planBytes) {
    std::vector<double> deltaTimes, fullTimes;
    double deltaPeak = -1, fullPeak = -1;
    std::uint64_t deltaBytes = 0, fullBytes = 0;
    const std::string side = join({work, "update"});
    for (int r = 0; r < runs; ++r) {
      for (int which = 0; which < 2; ++which) {
        const bool delta = (which == 0) == (r % 2 == 0);
        const UpdateRun u = runUpdate(updater, installed, target.tree, delta ? site.deltaUrl : site.fullUrl, side,
                                      site.server->port(), scratch);
        (delta ? deltaTimes : fullTimes).push_back(u.run.seconds);
        double& peak = delta ? deltaPeak : fullPeak;
        peak = std::max(peak, u.run.peakMiB);
        (delta ? deltaBytes : fullBytes) = u.received;
      }
    }
    check(platform::removeTree(side), "remove");
    std::printf("%-26s %11.2f %11.2f %9.4f %9.3f %9.3f %9.3f %10s %10s\n", name.c_str(), mib(deltaBytes),
                mib(fullBytes), static_cast<double>(deltaBytes) / static_cast<double>(planBytes), median(deltaTimes),
                median(fullTimes), median(deltaTimes) / median(fullTimes), mibText(deltaPeak).c_str(),
                mibText(fullPeak).c_str());
  };
  {
    const Site site = serveRelease(newest, join({work, "site"}), settings[0]);
    for (const Update& u : updates) {
      // An update that the plan sends to the whole archive measures nothing.
      if (u.plans[0].bytes * 10 >= u.plans[0].archive * 8) {
        std::printf("%-26s the plan needs %.0f%% of the archive: the updater downloads the whole archive\n",
                    (releases[u.from].version + "->" + newest.version).c_str(),
                    100.0 * static_cast<double>(u.plans[0].bytes) / static_cast<double>(u.plans[0].archive));
        continue;
      }
      compare(releases[u.from].version + "->" + newest.version, releases[u.from].tree, newest, site, u.plans[0].bytes);
    }
  }
  for (std::uint64_t mb : options.memorySizesMb) {
    const std::string old = join({work, "memory", "old"});
    const Release next = syntheticUpdate(join({work, "memory"}), mb, options.files);
    const Site site = serveRelease(next, join({work, "memory", "site"}), settings[0]);
    Published hosted;
    hosted.manifest = join({site.folder, "latest.json"});
    const PlanRun p = plan(hosted, old, scratch);
    char name[64];
    std::snprintf(name, sizeof name, "synthetic %llu MB, 1/10 chg", static_cast<unsigned long long>(mb));
    compare(name, old, next, site, p.bytes);
  }
  std::printf("targets: delta bytes at most 1.02x the plan's (the manifest and the index included), its time at "
              "most the full update's, peak memory under 32 MiB and flat with the release's size\n");
  check(platform::removeTree(work), "clean work folder");
  return 0;
}
