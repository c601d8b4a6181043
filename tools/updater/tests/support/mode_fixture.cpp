/*
 * Builds install trees and release zips, runs the updater on them in a sandbox and compares what
 * it leaves. ModeE2E::prepare has to come before apply, because it writes the install tree and the
 * archive that apply names on the command line. treeAfterApply computes the expected outcome from
 * the same tree and release, and expectSameTree compares it with the actual one. The hold
 * functions start separate helper programs and coordinate with them through files: one shows that
 * the helper is ready, another tells it to stop.
 */
#include "support/mode_fixture.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/paths.h"
#include "engine/copy_tree.h"
#include "platform/file.h"

namespace updater::modes_test {

std::string releaseArchive(const std::vector<ReleaseFile>& files, bool deflate) {
  std::vector<testing::ZipBuildEntry> entries;
  for (const auto& f : files) {
    const bool program = f.name.ends_with(".exe");
    testing::ZipBuildEntry entry;
    entry.name = f.name;
    entry.data = f.content;
    entry.method = deflate && !program ? 8 : 0;
    // Host 3 (Unix) in the high byte says that the upper 16 bits of the external attributes hold a
    // Unix mode, which is why the mode below is shifted by 16. The low byte 20 stands for zip
    // version 2.0.
    entry.versionMadeBy = (3 << 8) | 20;
    entry.externalAttributes = (program ? 0100755u : 0100644u) << 16;
    entries.push_back(std::move(entry));
  }
  return testing::buildZip(entries);
}

// A name ending in "/" is a folder and has empty content.
Tree oldInstallTree() {
  return testing::sorted({
      {"KALDO.exe", fakeAppImage(kMiB + 4096, "version 1.0")},
      {"readme.txt", "KALDO 1.0\n"},
      {"data/", ""},
      {"data/config.json", "{\"version\": \"1.0\"}\n"},
      {"data/catalog", "old catalog\n"},
      {"plugins/", ""},
      {"plugins/a.dll", "plugin a 1.0"},
      {"plugins/legacy.dll", "only in 1.0"},
      {"_app_data/", ""},
      {"_app_data/state.json", "user state"},
      {"logs/", ""},
      {"logs/app.log", "a log line\n"},
  });
}

// Leaves out data/catalog and plugins/legacy.dll, which treeAfterApply therefore keeps as they
// were. locale/ru.txt brings a folder the old install lacks, and text outside ASCII.
std::vector<ReleaseFile> newRelease() {
  return {
      {"KALDO.exe", fakeAppImage(kMiB + 8192, "version 1.1")},
      {"readme.txt", "KALDO 1.1\n"},
      {"data/config.json", "{\"version\": \"1.1\"}\n"},
      {"plugins/a.dll", "plugin a 1.1"},
      {"plugins/b.dll", "plugin b, new in 1.1"},
      {"locale/ru.txt", "Привет"},
  };
}

// Works on a map, so a path occurs once and the result comes out ordered by path.
Tree treeAfterApply(const Tree& before, const std::vector<ReleaseFile>& release) {
  std::map<std::string, std::string> result(before.begin(), before.end());
  for (const auto& f : release) {
    // Adds every parent folder: "a/b/c.txt" gives "a/" and then "a/b/". emplace leaves a folder
    // that is already there alone.
    for (auto slash = f.name.find('/'); slash != std::string::npos; slash = f.name.find('/', slash + 1)) {
      result.emplace(f.name.substr(0, slash + 1), "");
    }
    // The former content must be saved before the next line overwrites it. With the trees above,
    // readme.txt.old gets "KALDO 1.0\n", while the new plugins/b.dll gets no ".old". An ".old"
    // entry that was there before is replaced.
    if (auto old = result.find(f.name); old != result.end()) result[f.name + ".old"] = old->second;
    result[f.name] = f.content;
  }
  return Tree(result.begin(), result.end());
}

// Judges each element of a path, so everything below a service folder goes with it. For
// "data/config.json", "data" is checked as a directory name and "config.json" as a file name. In
// "data/" the loop ends behind the slash, and no empty file name is checked.
Tree withoutServiceEntries(const Tree& tree) {
  Tree kept;
  for (const auto& entry : tree) {
    const std::string& path = entry.first;
    bool service = false;
    std::size_t start = 0;
    while (start < path.size()) {
      const auto slash = path.find('/', start);
      const std::string element = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      const bool isDirectory = slash != std::string::npos;
      if (isDirectory ? isServiceDirectoryName(element) : isServiceFileName(element)) service = true;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (!service) kept.push_back(entry);
  }
  return kept;
}

Tree withoutSuffixes(const Tree& tree, const std::vector<std::string>& suffixes) {
  Tree kept;
  for (const auto& entry : tree) {
    if (std::none_of(suffixes.begin(), suffixes.end(), [&](const std::string& s) { return entry.first.ends_with(s); })) {
      kept.push_back(entry);
    }
  }
  return kept;
}

// The maps make the comparison independent of the order of entries. They point to the contents
// instead of copying them, so both trees must stay unchanged during the call.
void expectSameTree(const Tree& actual, const Tree& expected) {
  std::map<std::string, const std::string*> a;
  std::map<std::string, const std::string*> e;
  for (const auto& [path, content] : actual) a[path] = &content;
  for (const auto& [path, content] : expected) e[path] = &content;
  std::string problems;
  int shown = 0;
  auto note = [&](const std::string& text) {
    // Counts every difference but spells out the first 12: with 15, the failure says 15 and lists
    // 12.
    if (shown++ < 12) problems += "\n  " + text;
  };
  for (const auto& [path, content] : e) {
    auto found = a.find(path);
    if (found == a.end()) {
      note("missing: " + path);
    } else if (*found->second != *content) {
      note("different content: " + path + " (" + std::to_string(found->second->size()) + " bytes, expected " +
           std::to_string(content->size()) + ")");
    }
  }
  for (const auto& [path, content] : a) {
    if (!e.count(path)) note("unexpected: " + path);
  }
  if (shown > 0) ADD_FAILURE() << shown << " difference(s):" << problems;
}

namespace {

// A failed start fails the test and gives an empty ChildProcess. A helper that starts but does not
// get ready in time also fails the test, yet is returned, so the caller still holds its process.
platform::ChildProcess startHelper(const std::string& program, std::vector<std::string> args,
                                   const std::string& readyFile) {
  platform::SpawnOptions spawn;
  spawn.program = testing::besideTestProgram({program});
  spawn.args = std::move(args);
  auto child = platform::spawnProcess(spawn);
  if (!child) {
    ADD_FAILURE() << program << ": " << child.error().message();
    return {};
  }
  EXPECT_TRUE(testing::waitForFile(readyFile)) << program << " did not get ready";
  return std::move(*child);
}

}  // namespace

platform::ChildProcess holdUpdaterLock(const std::string& reportFile, const std::string& stopFile) {
  auto probe = startHelper("lock_probe.exe", {"--report", reportFile, "--hold-until", stopFile}, reportFile);
  // The report exists as soon as the probe creates it, a moment before its
  // line is written.
  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    // A report that cannot be read counts as empty and is tried again. The newline marks the line
    // as complete; without that test, half a line could reach the comparison below.
    auto text = platform::readFile(reportFile);
    report = text ? *text : std::string();
    if (report.ends_with('\n')) break;
    platform::sleepFor(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(report, "acquired\n");
  return probe;
}

platform::ChildProcess holdFileOpen(const std::string& file, const std::string& readyFile,
                                    const std::string& stopFile) {
  return startHelper("file_holder.exe", {file, readyFile, stopFile}, readyFile);
}

void ModeE2E::prepare(const Tree& installTree, const std::vector<ReleaseFile>& release) {
  testing::makeTree(install, installTree);
#ifndef _WIN32
  // Off Windows the name does not make a file executable, so programs in the tree need the
  // permission set.
  for (const auto& [name, content] : installTree) {
    if (name.ends_with(".exe")) (void)platform::makeExecutable(paths::join({install, name}));
  }
#endif
  testing::writeText(package, releaseArchive(release));
}

ProcessResult ModeE2E::run(const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  return testing::runUpdaterExe(box, args, env);
}

ProcessResult ModeE2E::apply(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--install-dir", install, "--package", package, "--wait-pid", "0",
                                   "--restart=false"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run(args);
}

ProcessResult ModeE2E::restore(const std::string& backupDir, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--mode", "restore", "--install-dir", install, "--backup-dir", backupDir,
                                   "--wait-pid", "0", "--restart=false"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run(args);
}

std::string ModeE2E::backupRoot() const { return box.path({"appdata", "Kaldo", "updates", "backup"}); }

std::vector<std::string> ModeE2E::backups() const {
  // Before the first backup the folder may not exist; that counts as no backups.
  if (!platform::pathExists(backupRoot())) return {};
  return testing::listDir(backupRoot());
}

std::vector<std::string> ModeE2E::stagingDirs() const {
  std::vector<std::string> found;
  for (const auto& name : testing::listDir(box.path({"temp"}))) {
    // The underscore after "update" matters: the logs in the same folder begin with
    // "kaldo_updater_" and must not count as staging directories.
    if (name.rfind("kaldo_update_", 0) == 0) found.push_back(name);
  }
  return found;
}

}  // namespace updater::modes_test
