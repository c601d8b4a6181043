#include <gtest/gtest.h>

#include "base/format.h"
#include "base/paths.h"
#include "platform/file.h"
#include "support/mode_fixture.h"
#include "support/release_support.h"

// Without a temporary folder the steps that need one stop with a fatal line
// that names the cause, instead of working in the current directory. Only
// Linux can be given one that the updater must refuse (a relative TMPDIR);
// Windows resolves a relative TMP against the current directory itself.
namespace updater::modes_test {
namespace {

#ifndef _WIN32
TEST(NoTempFolderE2E, RelocationStagingAndDownloadsStop) {
  Sandbox box;
  const std::string install = box.mkdir({"install"});
  testing::makeTree(install, testing::sorted(oldInstallTree()));
  const std::string package = box.path({"release.zip"});
  testing::writeText(package, releaseArchive(newRelease()));
  const std::string installedUpdater = paths::join({install, "Updater.exe"});
  testing::writeText(installedUpdater, testing::readText(testing::updaterExePath()));
  ASSERT_TRUE(platform::makeExecutable(installedUpdater));
  const std::string server = box.mkdir({"server"});
  testing::writeText(
      paths::join({server, "latest.json"}),
      fmt::format(R"({{"version":"1.1","download_url":"KALDO-1.1.zip","sha256":"{}"}})", std::string(64, 'a')));
  const std::string manifestUrl = testing::fileUrl(paths::join({server, "latest.json"}));
  const std::string cause = "no temporary folder: \"relative-temp\" is not an absolute path";

  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string fatal;  // on standard output, or standard error for bootstrap
  } cases[] = {
      {"relocation",
       installedUpdater,
       {"--install-dir", install, "--package", package, "--wait-pid", "0", "--restart=false"},
       "FATAL: Self-copy failed: " + cause},
      {"staging",
       testing::updaterExePath(),
       {"--install-dir", install, "--package", package, "--wait-pid", "0", "--restart=false", "--backup-dir",
        box.path({"backup"})},
       "FATAL: Staging temp dir creation failed: " + cause},
      {"download",
       testing::updaterExePath(),
       {"--install-dir", box.path({"fresh"}), "--manifest-url", manifestUrl, "--no-launch"},
       "\nОШИБКА: не удалось создать временную папку: " + cause + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree before = testing::readTree(install);
    const auto r = testing::runUpdaterExeAt(box, c.program, c.args, {{"TMPDIR", "relative-temp"}});
    EXPECT_EQ(r.status, 1);
    if (c.fatal.starts_with("\n")) {
      EXPECT_EQ(r.err, c.fatal);
    } else {
      EXPECT_TRUE(testing::contains(testing::loggerMessages(r.out), c.fatal)) << r.out;
    }
    expectSameTree(testing::readTree(install), before);
    // Nothing of the run in the current directory (the sandbox).
    for (const auto& name : testing::listDir(box.root())) {
      EXPECT_FALSE(name.starts_with("relative-temp") || name.starts_with("kaldo_")) << name;
    }
  }
}
#endif

}  // namespace
}  // namespace updater::modes_test
