#include <gtest/gtest.h>

#include <algorithm>

#include "base/format.h"
#include "base/paths.h"
#include "platform/env.h"
#include "platform/file.h"
#include "support/mode_fixture.h"
#include "support/release_support.h"
#include "support/scoped_env.h"

// Without a temporary folder the steps that need one stop with a fatal line
// that names the cause, instead of working in the current directory. Linux
// is given a relative TMPDIR; Windows resolves a relative TMP against the
// current directory itself, but GetTempPathW fails under Wine for a TMP
// longer than MAX_PATH.
namespace updater::modes_test {
namespace {

TEST(NoTempFolderE2E, RelocationStagingAndDownloadsStop) {
#ifdef _WIN32
  const std::string badTemp = "C:\\" + std::string(150, 'a') + "\\" + std::string(150, 'b');
  const std::vector<std::pair<std::string, std::string>> env = {{"TMP", badTemp}, {"TEMP", badTemp}};
  {
    const testing::ScopedEnv same(env);
    if (platform::tempDir()) GTEST_SKIP() << "this system reports a temporary folder longer than MAX_PATH";
  }
  const std::string cause = "no temporary folder: GetTempPath: ";
#else
  const std::vector<std::pair<std::string, std::string>> env = {{"TMPDIR", "relative-temp"}};
  const std::string cause = "no temporary folder: \"relative-temp\" is not an absolute path";
#endif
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

  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string fatal;  // the start of a line on standard output, or of standard error for bootstrap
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
       "\nОШИБКА: не удалось создать временную папку: " + cause},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree before = testing::readTree(install);
    const auto r = testing::runUpdaterExeAt(box, c.program, c.args, env);
    EXPECT_EQ(r.status, 1);
    if (c.fatal.starts_with("\n")) {
      EXPECT_EQ(r.err.rfind(c.fatal, 0), 0u) << r.err;
    } else {
      const auto lines = testing::loggerMessages(r.out);
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.fatal); }))
          << r.out;
    }
    expectSameTree(testing::readTree(install), before);
    // Nothing of the run in the current directory (the sandbox).
    for (const auto& name : testing::listDir(box.root())) {
      EXPECT_FALSE(name.starts_with("relative-temp") || name.starts_with("kaldo_") || name.starts_with("aaa"))
          << name;
    }
  }
}

}  // namespace
}  // namespace updater::modes_test
