/*
 * Checks two gates that an update passes: preflightInstall, which proves an install directory
 * writable by creating and removing a probe file, and validateExtractedFiles, which judges staged
 * files by presence and size. The tests lay out real directories, plant failures in fs before the
 * call, and let the code under test reach them through io. They then compare the returned error,
 * the log and the tree left on disk. Messages are compared as a whole, so a change of wording in
 * the engine must be made here too.
 */
#include "engine/checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace updater::engine_test {
namespace {

using testing::readText;
using testing::writeText;

using Lines = std::vector<std::string>;

// A line is logged before its step is tried, so the number of lines tells how far the check got:
// two lines mean that the probe could not be created.
const Lines kPreflightLines = {
    "Preflight: Creating install directory if needed...",
    "Preflight: Testing write permissions with probe file...",
    "Preflight: Removing probe file...",
};

class ChecksPreflight : public EngineTest {
 protected:
  // The base class is built first, so these initialisers may use box. They only name paths;
  // whether the directory exists is up to the test.
  std::string install = box.path({"Programs", "KALDO"});
  std::string probe = box.path({"Programs", "KALDO", ".update_probe"});
};

TEST_F(ChecksPreflight, MissingInstallDirectoryIsCreatedAndNoProbeRemains) {
  auto checked = preflightInstall(install, log, io);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_TRUE(exists(install));
  EXPECT_EQ(readTree(install), Tree{});
  // The tree ends up empty whether or not a probe was written, so only this count proves that
  // writing was tried.
  EXPECT_EQ(fs.calls(FsOp::Create, probe), 1);
  EXPECT_EQ(log.messages, kPreflightLines);
}

TEST_F(ChecksPreflight, StaleProbeIsOverwrittenAndRemoved) {
  makeTree(install, {{".update_probe", "left behind by a run that was killed"}, {"KALDO.exe", "app"}});
  auto checked = preflightInstall(install, log, io);
  ASSERT_TRUE(checked) << checked.error().message();
  // The neighbouring file must survive: the clean-up removes the probe and nothing else.
  EXPECT_EQ(readTree(install), (Tree{{"KALDO.exe", "app"}}));
}

TEST_F(ChecksPreflight, ProbeThatCannotBeDeletedFailsWithTheSystemsError) {
  makeTree(install, {{".update_probe", "left behind by a run that was killed"}});
  // A count of -1 makes the failure permanent, and the bare file name is enough to match the
  // probe's full path.
  fs.fail(FsOp::Remove, ".update_probe", -1, Error("remove .update_probe: access denied", ErrorKind::AccessDenied));
  auto checked = preflightInstall(install, log, io);
  ASSERT_FALSE(checked);
  // A failed removal is passed on without a prefix, unlike a failed creation, which is reported as
  // "not writable".
  EXPECT_EQ(checked.error().message(), "remove .update_probe: access denied");
  EXPECT_EQ(checked.error().kind(), ErrorKind::AccessDenied);
  // It was written afresh: exactly the two bytes.
  EXPECT_EQ(readText(probe), "ok");
  EXPECT_EQ(log.messages, kPreflightLines);
}

TEST_F(ChecksPreflight, ProbeThatCannotBeCreatedMeansNotWritable) {
  // The directory exists beforehand, so the probe is the only step left that can fail.
  box.mkdir({"Programs", "KALDO"});
  fs.fail(FsOp::Create, ".update_probe", -1, Error("open .update_probe: access denied", ErrorKind::AccessDenied));
  auto checked = preflightInstall(install, log, io);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "install directory not writable: open .update_probe: access denied");
  // The added prefix must hide neither the kind nor the cause, or a caller could no longer tell a
  // denied access from other failures.
  EXPECT_TRUE(errorIs(checked.error(), ErrorKind::AccessDenied));
  ASSERT_NE(checked.error().cause(), nullptr);
  EXPECT_EQ(checked.error().cause()->message(), "open .update_probe: access denied");
  EXPECT_EQ(log.messages, Lines(kPreflightLines.begin(), kPreflightLines.begin() + 2));
}

TEST_F(ChecksPreflight, InstallDirectoryThatCannotBeCreatedIsReportedUnchanged) {
  fs.fail(FsOp::CreateDirectories, "KALDO", -1, Error("mkdir KALDO: access denied", ErrorKind::AccessDenied));
  auto checked = preflightInstall(install, log, io);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "mkdir KALDO: access denied");
  // The check stops at the first failing step and does not try a probe in a directory that is not
  // there.
  EXPECT_EQ(fs.calls(FsOp::Create, probe), 0);
  EXPECT_EQ(log.messages, Lines(kPreflightLines.begin(), kPreflightLines.begin() + 1));
}

constexpr std::uint64_t kMB = 1 << 20;

// A file of `size` bytes.
struct Staged {
  std::string path;
  std::uint64_t size;
};

// One staging directory and the exact outcome expected for it. The log lines cover the files
// judged up to the point where the check stopped.
struct ValidateCase {
  const char* name;
  std::vector<Staged> files;
  std::string error;  // "" when the release passes
  Lines lines;
};

const std::string kMissingOptional = "  WARN: optional file missing: Updater.exe (will not be updated)";
const std::string kBrokenBuild =
    " MB minimum). This likely indicates a broken/incomplete build. Refusing to replace working application with a "
    "broken binary";
const std::string kCriticalMissing = "critical file missing in update package: KALDO.exe \u2014 refusing partial apply";

class ChecksValidate : public EngineTest {};

TEST_F(ChecksValidate, ExpectedFilesAndTheirMinimumSizes) {
  // The minimum is 1 MB for KALDO.exe and half of that for Updater.exe, and a file of exactly the
  // minimum passes. Sizes are compared in bytes but printed with two decimals: 1048575 bytes fail
  // although they print as 1.00, and 300 KiB are 307200 / 1048576 = 0.29 MB.
  const ValidateCase cases[] = {
      {"KALDO.exe of exactly 1 MB, no Updater.exe",
       {{"KALDO.exe", kMB}},
       "",
       {"  KALDO.exe: 1.00 MB (OK)", kMissingOptional}},
      {"both present and large enough",
       {{"KALDO.exe", kMB * 3 / 2}, {"Updater.exe", kMB / 2}},
       "",
       {"  KALDO.exe: 1.50 MB (OK)", "  Updater.exe: 0.50 MB (OK)"}},
      {"KALDO.exe one byte short: 1.00 on both sides",
       {{"KALDO.exe", kMB - 1}},
       "KALDO.exe is suspiciously small (1.00 MB < 1.00" + kBrokenBuild,
       {}},
      {"Updater.exe of 300 KiB",
       {{"KALDO.exe", 2 * kMB}, {"Updater.exe", 300 * 1024}},
       "Updater.exe is suspiciously small (0.29 MB < 0.50" + kBrokenBuild,
       {"  KALDO.exe: 2.00 MB (OK)"}},
      {"empty KALDO.exe", {{"KALDO.exe", 0}}, "KALDO.exe is suspiciously small (0.00 MB < 1.00" + kBrokenBuild, {}},
      {"KALDO.exe only in a subfolder", {{"bin/KALDO.exe", 2 * kMB}, {"Updater.exe", kMB}}, kCriticalMissing, {}},
      {"nothing staged", {}, kCriticalMissing, {}},
      // KALDO.exe is always examined first, so the answer is the same in every run.
      {"KALDO.exe missing and Updater.exe too small", {{"Updater.exe", 1}}, kCriticalMissing, {}},
      {"KALDO.exe too small and Updater.exe missing",
       {{"KALDO.exe", 1}},
       "KALDO.exe is suspiciously small (0.00 MB < 1.00" + kBrokenBuild,
       {}},
#ifdef _WIN32
      // The file system decides, and on Windows it ignores letter case.
      {"kaldo.EXE", {{"kaldo.EXE", kMB}}, "", {"  KALDO.exe: 1.00 MB (OK)", kMissingOptional}},
#else
      {"kaldo.EXE", {{"kaldo.EXE", kMB}}, kCriticalMissing, {}},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and logger for each case, so that neither files nor log lines of one case
    // show up in the next.
    testing::Sandbox staging;
    testing::RecordingLogger lines;
    Tree tree;
    for (const auto& f : c.files) tree.emplace_back(f.path, std::string(f.size, 'x'));
    makeTree(staging.root(), tree);
    const Tree before = readTree(staging.root());

    auto valid = validateExtractedFiles(staging.root(), lines, io);

    if (c.error.empty()) {
      EXPECT_TRUE(valid) << valid.error().message();
    } else {
      // Must be an ASSERT, since error() is read next; a failure here also ends the remaining
      // cases.
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().message(), c.error);
    }
    // A rejected file gets no line of its own, while one accepted before it keeps its "(OK)" line.
    EXPECT_EQ(lines.messages, c.lines);
    // Only read: the staging directory is as it was.
    EXPECT_EQ(readTree(staging.root()), before);
  }
}

TEST_F(ChecksValidate, StatFailureOtherThanMissingIsWrapped) {
  // The file is present and large enough, so the planted failure is the only reason to refuse it.
  makeTree(box.root(), {{"KALDO.exe", std::string(kMB, 'x')}});
  fs.fail(FsOp::Stat, "KALDO.exe", -1, Error("stat KALDO.exe: access denied", ErrorKind::AccessDenied));
  auto valid = validateExtractedFiles(box.root(), log, io);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message(), "cannot stat KALDO.exe: stat KALDO.exe: access denied");
  EXPECT_TRUE(errorIs(valid.error(), ErrorKind::AccessDenied));
  EXPECT_EQ(log.messages, Lines{});
}

TEST_F(ChecksValidate, AStatThatSaysNotFoundIsAMissingFile) {
  // The kind of the error decides, not the presence of the file.
  makeTree(box.root(), {{"KALDO.exe", std::string(kMB, 'x')}, {"Updater.exe", std::string(kMB, 'x')}});
  // Updater.exe is really there with 1 MB, yet it is logged as missing. As it is optional, that
  // costs a warning and not the release.
  fs.fail(FsOp::Stat, "Updater.exe", -1, Error("stat Updater.exe: path not found", ErrorKind::NotFound));
  auto valid = validateExtractedFiles(box.root(), log, io);
  EXPECT_TRUE(valid) << valid.error().message();
  EXPECT_EQ(log.messages, (Lines{"  KALDO.exe: 1.00 MB (OK)", kMissingOptional}));
}

}  // namespace
}  // namespace updater::engine_test
