// A whole apply run of the built Updater.exe against a shell pipeline that
// does the same work with the standard tools (cp -r for the backup, unzip
// into a staging folder, cp -r of the staged files over the install), on the
// same data in the same run. The updater's runs include what the pipeline
// leaves out: the backup and the applied files are flushed to the disk
// (syncfs) before the run reports them. Prints a table with the updater's time as
// measured and without its fixed pauses, and the ratio; asserts nothing
// about speed (the machine may be shared and noisy), but fails when a run
// fails or leaves anything but the new release in the install directory.
//
//   apply_bench [--size-mb N] [--files N] [--runs N] [--work DIR]
//   (--memory-sizes-mb is taken like every benchmark's and not used)
//
// The old install is an install-like tree with service folders; the release
// has the same paths and sizes with other bytes and no service folders,
// zipped by Info-ZIP's `zip -q -r`. Updater.exe is the one beside this
// program. Every run starts from a fresh copy of the old install.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/paths.h"
#include "bench_support.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace {

using namespace bench;

// The pause before the end of every apply run (kEndPause in
// run/apply_mode.cpp). It is the only sleep of a successful run here: with
// --wait-pid 0 there is no drain pause, and a scan that finds no KALDO.exe
// returns without waiting (checked in each run's log).
constexpr double kEndPauseSeconds = 0.5;
// Its KALDO.exe does not compress, so that even a release of 3 MB zips to
// more than the megabyte the updater asks of a package.
constexpr std::uint64_t kReleaseSeed = 20270416;

// Relative paths of the files below `root` (and of the folders too when
// asked), sorted.
std::vector<std::string> listTree(const std::string& root, bool folders = false) {
  std::vector<std::string> entries;
  auto walked = platform::walk(platform::systemFileSystem(), root,
                               [&](const std::string& path, const platform::FileInfo* info,
                                   const updater::Error* error) -> updater::Expected<platform::WalkStep> {
                                 if (error != nullptr) return updater::fail(*error);
                                 if (path.size() == root.size()) return platform::WalkStep::Continue;
                                 if (folders || !info->isDirectory()) entries.push_back(path.substr(root.size() + 1));
                                 return platform::WalkStep::Continue;
                               });
  check(walked, "list " + root);
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string readWhole(const std::string& path) {
  auto data = platform::readFile(path);
  if (!data) die("read " + path + ": " + data.error().message());
  return std::move(*data);
}

struct Data {
  std::string master;   // the old install, never touched by a run
  std::string release;  // the new release's tree, as zipped
  std::string archive;
  std::vector<std::string> masterFiles, releaseFiles;
  std::set<std::string> masterSet, releaseSet;
};

// Exactly the files of `expected` (relative path -> the file that holds the
// bytes it must have) below `root`.
void compareFiles(const std::map<std::string, std::string>& expected, const std::string& root,
                  const std::string& what) {
  std::vector<std::string> want;
  for (const auto& entry : expected) want.push_back(entry.first);
  const std::vector<std::string> got = listTree(root);
  if (want != got) {
    std::vector<std::string> missing, extra;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
    die(what + ": " + std::to_string(missing.size()) + " file(s) missing, " + std::to_string(extra.size()) +
        " extra" + (missing.empty() ? "" : "; missing: " + missing.front()) +
        (extra.empty() ? "" : "; extra: " + extra.front()));
  }
  for (const auto& [rel, source] : expected) {
    if (readWhole(source) != readWhole(join({root, rel}))) die(what + ": content differs: " + rel);
  }
}

// The install after an update: the release's files with the release's
// bytes, the other files of the old install as they were and, where the
// updater moved replaced files aside, their old bytes under "<name>.old".
void verifyInstall(const Data& data, const std::string& install, bool asides, const std::string& who) {
  std::map<std::string, std::string> expected;
  for (const std::string& rel : data.releaseFiles) expected[rel] = join({data.release, rel});
  for (const std::string& rel : data.masterFiles) {
    if (data.releaseSet.count(rel) == 0) {
      expected[rel] = join({data.master, rel});
    } else if (asides) {
      expected[rel + ".old"] = join({data.master, rel});
    }
  }
  compareFiles(expected, install, who + ": install directory");
}

// The backup: files of the old install with their old bytes, among them
// every file the release replaces (the service folders may be left out).
void verifyBackup(const Data& data, const std::string& backup, const std::string& who) {
  const std::vector<std::string> got = listTree(backup);
  const std::set<std::string> have(got.begin(), got.end());
  for (const std::string& rel : got) {
    if (data.masterSet.count(rel) == 0) die(who + ": the backup has a file the install had not: " + rel);
    if (readWhole(join({data.master, rel})) != readWhole(join({backup, rel}))) {
      die(who + ": backup content differs: " + rel);
    }
  }
  for (const std::string& rel : data.releaseFiles) {
    if (data.masterSet.count(rel) != 0 && have.count(rel) == 0) die(who + ": the backup lacks " + rel);
  }
}

// Reads the archive through, so that both sides find it in the page cache.
void warm(const std::string& archive) {
  if (readWhole(archive).empty()) die("empty archive");
}

// One side's folder: the install it updates and the backup it makes, and
// for the updater its temporary folder, APPDATA and log.
struct Side {
  std::string dir, install, backup, staging, temp, appData, log;
  explicit Side(const std::string& root)
      : dir(root),
        install(join({root, "install"})),
        backup(join({root, "backup"})),
        staging(join({root, "staging"})),
        temp(join({root, "tmp"})),
        appData(join({root, "appdata"})),
        log(join({root, "updater.log"})) {}
};

// Fresh and the same for both sides: a copy of the old install, no backup,
// staging or temporary files, the archive in the page cache, nothing dirty
// left to write.
void prepare(const Data& data, const Side& side) {
  check(platform::removeTree(side.dir), "remove");
  check(platform::createDirectories(side.temp), "mkdir");
  check(platform::createDirectories(side.appData), "mkdir");
  if (runChild("cp", {"-r", data.master, side.install}).status != 0) die("cp -r of the old install failed");
  warm(data.archive);
  settle();
}

// `program` and `args`, behind `wrapper` when there is one.
ChildRun runWrapped(const std::vector<std::string>& wrapper, const std::string& program,
                    const std::vector<std::string>& args, const std::string& outputPath = "",
                    const std::vector<std::string>& environment = {}) {
  if (wrapper.empty()) return runChild(program, args, Peak::None, "", outputPath, environment);
  std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  return runChild(wrapper.front(), all, Peak::None, "", outputPath, environment);
}

double runOurs(const Data& data, const Side& side, const std::vector<std::string>& wrapper,
               const std::string& updater) {
  prepare(data, side);
  // As the copy that an installed updater hands over to runs: no relocation
  // (this one lies outside the install anyway), no process to wait for, no
  // restart.
  const ChildRun run = runWrapped(
      wrapper, updater,
      {"--install-dir", side.install, "--package", data.archive, "--wait-pid", "0", "--restart=false", "--relocated",
       "--log", side.log, "--backup-dir", side.backup},
      "/dev/null", {"TMPDIR=" + side.temp, "APPDATA=" + side.appData});
  if (run.status != 0) die("Updater.exe failed with status " + std::to_string(run.status) + "; see " + side.log);
  const std::string log = readWhole(side.log);
  // What is subtracted must be all it slept.
  if (log.find("No residual 'KALDO.exe' processes found") == std::string::npos) {
    die("the run's log does not show a KALDO.exe scan that found nothing: " + side.log);
  }
  if (log.find("retrying in") != std::string::npos) die("the run slept to retry a file operation: " + side.log);
  verifyInstall(data, side.install, true, "Updater.exe");
  verifyBackup(data, side.backup, "Updater.exe");
  for (const std::string& entry : listTree(side.temp, true)) {
    if (entry.rfind("kaldo_update_", 0) == 0) die("Updater.exe left its staging folder behind: " + entry);
  }
  check(platform::removeTree(side.dir), "remove");
  return run.seconds;
}

double runPipeline(const Data& data, const Side& side, const std::vector<std::string>& wrapper) {
  prepare(data, side);
  const ChildRun run = runWrapped(
      wrapper, "sh",
      {"-c", "cp -r \"$1\" \"$2\" && unzip -q \"$3\" -d \"$4\" && cp -r \"$4/.\" \"$1\"", "sh", side.install,
       side.backup, data.archive, side.staging});
  if (run.status != 0) die("the pipeline failed with status " + std::to_string(run.status));
  verifyInstall(data, side.install, false, "pipeline");
  verifyBackup(data, side.backup, "pipeline");
  check(platform::removeTree(side.dir), "remove");
  return run.seconds;
}

// Private PID and network namespaces for every run of both sides, where
// they can be had: the updater ends every KALDO.exe it sees and takes a
// lock that is machine-wide per network namespace, and neither may touch
// other programs on the machine.
std::vector<std::string> isolation() {
  const std::vector<std::vector<std::string>> candidates = {
      {"unshare", "--pid", "--fork", "--mount-proc", "--net"},
      {"unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "--net"},
  };
  for (const std::vector<std::string>& candidate : candidates) {
    std::string probe = "exec";
    for (const std::string& word : candidate) probe += " " + word;
    if (runChild("sh", {"-c", probe + " true 2>/dev/null"}).status == 0) return candidate;
  }
  return {};
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  programName = "apply_bench";
  std::vector<std::string> args(argv + 1, argv + argc);
  const Options options = parseOptions(args, join({platform::tempDir().value(), "kaldo_apply_bench"}));
  const std::uint64_t sizeMb = options.sizeMb;
  const int files = options.files, runs = options.runs;
  // The updater refuses a release whose KALDO.exe is under a megabyte.
  if ((sizeMb << 20) / 3 < (1 << 20)) die("--size-mb must be at least 3 (KALDO.exe is a third of the release)");
  const std::string updater = join({updater::paths::dir(ownPath()), "Updater.exe"});
  if (!platform::systemFileSystem().stat(updater)) die("no Updater.exe beside this program (build the Updater target)");
  // zip runs in the tree's folder: the other paths must not depend on it.
  const std::string work = freshWorkFolder(options.work);

  Data data;
  data.master = join({work, "old-install"});
  data.release = join({work, "release"});
  data.archive = join({work, "release.zip"});
  const TreeStats old = makeTree(data.master, sizeMb << 20, files);
  const TreeStats release = makeTree(data.release, sizeMb << 20, files, false, kReleaseSeed);
  const ChildRun zipped = runChild("zip", {"-q", "-r", data.archive, "."}, Peak::None, data.release);
  if (zipped.status == 127) die("zip not found (scripts/install-deps installs it)");
  if (zipped.status != 0) die("zip failed with status " + std::to_string(zipped.status));
  auto archiveInfo = platform::systemFileSystem().stat(data.archive);
  if (!archiveInfo) die(archiveInfo.error().message());
  if (archiveInfo->size < (1 << 20)) die("the archive is under a megabyte, which the updater refuses; use a larger --size-mb");
  data.masterFiles = listTree(data.master);
  data.releaseFiles = listTree(data.release);
  data.masterSet = {data.masterFiles.begin(), data.masterFiles.end()};
  data.releaseSet = {data.releaseFiles.begin(), data.releaseFiles.end()};
  std::printf("old install: %llu files, %.1f MB (KALDO.exe of %.1f MB), and %llu small files in service folders\n",
              static_cast<unsigned long long>(old.files), mib(old.bytes), mib((sizeMb << 20) / 3),
              static_cast<unsigned long long>(data.masterFiles.size() - old.files));
  std::printf("release: the same %llu paths and sizes with other bytes, no service folders; archive %.1f MB, "
              "made by zip -q -r in %.1f s\n",
              static_cast<unsigned long long>(release.files), mib(archiveInfo->size), zipped.seconds);

  const std::vector<std::string> wrapper = isolation();
  if (wrapper.empty()) {
    std::printf("isolation: none (unshare not permitted here): the updater's runs end every KALDO.exe of this "
                "machine and take its machine-wide lock\n");
  } else {
    std::vector<double> setup;
    for (int i = 0; i < 5; ++i) setup.push_back(runWrapped(wrapper, "true", {}).seconds);
    std::printf("isolation: every run of both sides in private PID and network namespaces (%s), so that the "
                "updater's KALDO.exe scan and lock see only itself; their setup: %.3f s per run (median of 5)\n",
                wrapper[1] == "--user" ? "unshare as a user" : "unshare", median(setup));
  }

  const Side ours(join({work, "ours"})), pipeline(join({work, "pipeline"}));
  // A first run of each, untimed, warms the page cache and shows that both work.
  runOurs(data, ours, wrapper, updater);
  runPipeline(data, pipeline, wrapper);
  std::vector<double> oursTimes, pipelineTimes;
  for (int r = 0; r < runs; ++r) {
    // Each side goes first in every other run.
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (r % 2 == 0)) {
        oursTimes.push_back(runOurs(data, ours, wrapper, updater));
      } else {
        pipelineTimes.push_back(runPipeline(data, pipeline, wrapper));
      }
    }
  }
  check(platform::removeTree(work), "clean work folder");

  std::vector<double> adjusted;
  for (double t : oursTimes) adjusted.push_back(t - kEndPauseSeconds);
  const double pipelineMedian = median(pipelineTimes), oursMedian = median(oursTimes),
               adjustedMedian = median(adjusted);
  std::printf("\n%-26s %10s %10s %10s\n", "whole apply run", "median s", "min s", "max s");
  std::printf("%-26s %10.3f %10.3f %10.3f\n", "pipeline: cp, unzip, cp", pipelineMedian, minOf(pipelineTimes),
              maxOf(pipelineTimes));
  std::printf("%-26s %10.3f %10.3f %10.3f\n", "Updater.exe as measured", oursMedian, minOf(oursTimes),
              maxOf(oursTimes));
  std::printf("%-26s %10.3f %10.3f %10.3f\n", "Updater.exe less pauses", adjustedMedian, minOf(adjusted),
              maxOf(adjusted));
  std::printf("subtracted from each run of Updater.exe: %.3f s, the fixed pause before the end; nothing else "
              "sleeps (no drain pause with --wait-pid 0, no KALDO.exe found by the scan, no retries: checked in "
              "each run's log)\n",
              kEndPauseSeconds);
  std::printf("ratio Updater.exe less pauses / pipeline: %.3f (median of %d runs each); as measured: %.3f; "
              "fastest runs: %.3f\n",
              adjustedMedian / pipelineMedian, runs, oursMedian / pipelineMedian,
              minOf(adjusted) / minOf(pipelineTimes));
  return 0;
}
