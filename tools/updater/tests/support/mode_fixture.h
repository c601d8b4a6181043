#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/fake_app.h"
#include "support/log_lines.h"
#include "support/process_control.h"
#include "support/sandbox.h"
#include "support/tree.h"
#include "support/zip_builder.h"

// Runs of the built Updater.exe in apply and restore mode against an install
// directory in a sandbox: the release archives, the trees before and after,
// the logs, the backups and the staging directories a run leaves.
namespace updater::modes_test {

using testing::ProcessResult;
using testing::Sandbox;
using testing::Tree;

inline constexpr std::uint64_t kMiB = 1048576;

// An entry of a release archive: the fake application's image (padded) for
// KALDO.exe, any other content as given.
struct ReleaseFile {
  std::string name;
  std::string content;
};

using testing::fakeAppImage;
using testing::processRunning;
using testing::terminatePid;

// A zip of the files, each with a Unix mode (0755 for .exe files). Programs
// are stored, which keeps a padded image above the size check; the other
// files are deflated when `deflate` is set, else stored as well.
std::string releaseArchive(const std::vector<ReleaseFile>& files, bool deflate = false);

// The install directory of the version before the update: the application,
// text files, a folder that only it has, and what never goes into a backup
// (the application's data folder and a log).
Tree oldInstallTree();
// The release of the new version: changed files, a new one, a new folder.
std::vector<ReleaseFile> newRelease();

// What the install directory holds after `release` went over `before`: every
// release file, the former content of each replaced file under its ".old"
// name, everything else unchanged.
Tree treeAfterApply(const Tree& before, const std::vector<ReleaseFile>& release);
// `tree` without what a backup copy leaves out (service folders and files).
Tree withoutServiceEntries(const Tree& tree);
// `tree` without the entries whose names end in one of the suffixes.
Tree withoutSuffixes(const Tree& tree, const std::vector<std::string>& suffixes);

// Fails the current test when the trees differ, naming the first paths that
// differ rather than printing megabytes of content.
void expectSameTree(const Tree& actual, const Tree& expected);

// Another updater holding the lock (lock_probe) until `stopFile` appears;
// returns once it holds it.
platform::ChildProcess holdUpdaterLock(const std::string& reportFile, const std::string& stopFile);
// Another program holding `file` open without sharing (file_holder) until
// `stopFile` appears; returns once it holds it.
platform::ChildProcess holdFileOpen(const std::string& file, const std::string& readyFile,
                                    const std::string& stopFile);

class ModeE2E : public ::testing::Test {
 protected:
  Sandbox box;
  const std::string install = box.mkdir({"install"});
  const std::string package = box.path({"release.zip"});
  const std::string appRecord = box.path({"app-record.txt"});

  // Writes the old install and the release archive.
  void prepare(const Tree& installTree = oldInstallTree(), const std::vector<ReleaseFile>& release = newRelease());

  // Runs Updater.exe (the build's own, outside the install directory).
  ProcessResult run(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env = {});
  // An apply run without waiting and without a restart, plus `extra`.
  ProcessResult apply(const std::vector<std::string>& extra = {});
  ProcessResult restore(const std::string& backupDir, const std::vector<std::string>& extra = {});

  std::vector<std::string> messages(const ProcessResult& r) const { return testing::loggerMessages(r.out); }
  std::vector<std::string> notes() const { return testing::earlyNotes(testing::earlyLogOf(box)); }

  std::string backupRoot() const;
  // The generated backup directories, by name.
  std::vector<std::string> backups() const;
  // Staging directories left in the temporary folder.
  std::vector<std::string> stagingDirs() const;
};

}  // namespace updater::modes_test
