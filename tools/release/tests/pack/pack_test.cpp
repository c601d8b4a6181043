// The pack command inside the test program, over a file system that fails
// on demand: whatever fails while it writes, the output folder is left as
// it was found.
#include "release/pack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "platform/file.h"
#include "platform/long_path.h"
#include "platform/process.h"
#include "release/commands.h"
#include "support/faulty_file_system.h"
#include "support/release_runs.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace updater {
namespace {

using testing::FsOp;
using testing::Tree;

// Every test gets its own sandbox holding the example release and runs the command in this
// process, so status, text and file system calls can be checked directly.
class PackFailures : public ::testing::Test {
 protected:
  // Declared first because the initializer of from uses it, and members are initialized in the
  // order of declaration.
  testing::Sandbox box;
  const std::string from = box.path({"release"});
  testing::FaultyFileSystem fs;
  std::string out;
  std::string err;
  // Both callbacks append, so the text of several runs adds up until a test clears the strings.
  release::CommandIo io{fs, [this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};

  void SetUp() override { testing::makeTree(from, release_test::exampleRelease()); }

  int pack(const std::string& to) {
    return release::runRelease({"kaldo-release", "pack", "--from", from, "--version", "2.0.1", "--out", to}, io);
  }
};

TEST_F(PackFailures, WhatFailsWhileWritingLeavesTheOutputFolderAsItWas) {
  // The command runs in this process, so its temporary names carry this process's id and the
  // patterns can be built ahead.
  const std::string pid = std::to_string(platform::ownPid());
  const std::string archiveTemp = ".KALDO-2.0.1.zip." + pid + ".tmp";
  const std::string manifestTemp = ".latest.json." + pid + ".tmp";
  const std::string chunksTemp = ".KALDO-2.0.1.chunks." + pid + ".tmp";
  const struct {
    const char* label;
    FsOp op;
    std::string pattern;
    const char* verb;  // of the error, on the path that failed
  } cases[] = {
      {"the output folder cannot be made", FsOp::CreateDirectories, "published", "mkdir"},
      {"the archive cannot be created", FsOp::Create, archiveTemp, "open"},
      {"a file of the release cannot be read", FsOp::OpenRead, testing::native("bin/big.dll"), "open"},
      {"the archive cannot be read back", FsOp::OpenRead, archiveTemp, "open"},
      {"the chunk index cannot be created", FsOp::Create, chunksTemp, "open"},
      {"the chunk index cannot be renamed", FsOp::Rename, chunksTemp, "rename"},
      {"the manifest cannot be created", FsOp::Create, manifestTemp, "open"},
      {"the archive cannot be renamed", FsOp::Rename, archiveTemp, "rename"},
      {"the manifest cannot be renamed", FsOp::Rename, manifestTemp, "rename"},
  };
  // A new output folder whose parents are new as well, and one that holds
  // the release before.
  const Tree before = {{"KALDO-1.0.zip", "release 1.0"}, {"latest.json", "{\"version\": \"1.0\"}"}};
  for (const bool existing : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {} output folder", c.label, existing ? "an existing" : "a new"));
      // The rounds share one sandbox: a tree left by the round before would make the "new" folder
      // an existing one.
      ASSERT_TRUE(platform::removeTree(box.path({"site"})));
      const std::string to = box.path({"site", "releases", "published"});
      if (existing) testing::makeTree(to, before);
      // Made anew each round, so that no armed fault or call count carries over.
      testing::FaultyFileSystem faulty;
      faulty.fail(c.op, c.pattern, 1);
      out.clear();
      err.clear();
      // Only the file system differs from io; the reused callbacks still fill out and err.
      release::CommandIo failing{faulty, io.out, io.err};

      const int status =
          release::runRelease({"kaldo-release", "pack", "--from", from, "--version", "2.0.1", "--out", to}, failing);

      EXPECT_EQ(status, 1);
      EXPECT_EQ(out, "");
      ASSERT_GE(faulty.calls(c.op, c.pattern), 1) << "the fault was met";
      // The error must name the full path. Reading "bin/big.dll" fails under from, but reading
      // back the archive's temporary file fails under to, like every other case. For "published"
      // the last part is empty, since the folder itself is what failed.
      const std::string failed = c.op == FsOp::OpenRead && c.pattern != archiveTemp
                                     ? longPath(paths::join({from, c.pattern}))
                                     : longPath(paths::join({to, c.pattern == "published" ? "" : c.pattern}));
      EXPECT_EQ(err, fmt::format("kaldo-release: {} {}: injected failure\n", c.verb, failed));
      if (existing) {
        // Names and contents are compared together, so a leftover temporary file fails this as
        // surely as a changed latest.json.
        EXPECT_EQ(testing::readTree(to), before);
      } else {
        // Checks "site", the topmost folder the run had to make, not just "published" two levels
        // below.
        EXPECT_FALSE(platform::pathExists(box.path({"site"}))) << "the folders it made are gone";
      }
    }
  }
}

// The control for the test above: with no fault armed, the same release packs, so the failures
// there come from the injected faults.
TEST_F(PackFailures, TheSameRunWithoutAFaultWritesEveryFile) {
  const std::string to = box.path({"published"});
  ASSERT_EQ(pack(to), 0) << err;
  // The whole listing is compared, so a temporary file left beside the three results would fail
  // it.
  EXPECT_EQ(testing::listDir(to), (std::vector<std::string>{"KALDO-2.0.1.chunks", "KALDO-2.0.1.zip", "latest.json"}));
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace updater
