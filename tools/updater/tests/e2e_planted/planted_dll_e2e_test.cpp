// DLLs planted beside the updater under the names of the system DLLs it uses
// (Windows only): neither the relocated copy in the temporary folder nor a
// bootstrap run over HTTP from there may load them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/mode_fixture.h"
#include "support/release_support.h"
#include "support/test_server.h"

namespace updater {
namespace {

using testing::ProcessResult;
using testing::Sandbox;

// The system DLLs that the updater uses and Windows would look for beside
// it first, were they in its import table.
const std::vector<std::string> kPlanted = {"winhttp.dll", "crypt32.dll", "bcrypt.dll"};

// Wine prefers a DLL beside the program to its own for these names, as
// Windows does for DLLs that are not KnownDLLs: CTest starts this program
// with UPDATER_TEST_DLLOVERRIDES, which cmake/wine-run hands to Wine.
class PlantedDllE2E : public ::testing::Test {
 protected:
  Sandbox box;
  const std::string temp = box.mkdir({"temp"});

  void SetUp() override {
    const std::string dll = testing::readText(testing::besideTestProgram({"planted.dll"}));
    for (const std::string& name : kPlanted) testing::writeText(paths::join({temp, name}), dll);
  }
  // The announcements of loaded planted DLLs in the temporary folder.
  std::vector<std::string> announcements() const {
    std::vector<std::string> found;
    for (const std::string& name : testing::listDir(temp)) {
      if (name.ends_with(".loaded")) found.push_back(name);
    }
    return found;
  }
};

// A program that imports the three DLLs, started from the same folder, loads
// every planted one: so an updater that imported them would fail the tests
// below.
TEST_F(PlantedDllE2E, AProgramThatImportsThemLoadsThePlantedOnes) {
  const std::string importer = paths::join({temp, "dll_importer.exe"});
  testing::writeText(importer, testing::readText(testing::besideTestProgram({"dll_importer.exe"})));
  platform::SpawnOptions spawn;
  spawn.program = importer;
  auto child = platform::spawnProcess(spawn);
  ASSERT_TRUE(child) << child.error().message();
  (void)child->wait();
  EXPECT_EQ(announcements().size(), kPlanted.size()) << listText(announcements());
}

TEST_F(PlantedDllE2E, TheRelocatedCopyLoadsNoneOfThem) {
  const std::string install = box.mkdir({"install"});
  testing::Tree tree = modes_test::oldInstallTree();
  tree.emplace_back("Updater.exe", testing::readText(testing::updaterExePath()));
  testing::makeTree(install, testing::sorted(tree));
  const std::string package = box.path({"release.zip"});
  testing::writeText(package, modes_test::releaseArchive(modes_test::newRelease()));

  const ProcessResult r = testing::runUpdaterExeAt(
      box, paths::join({install, "Updater.exe"}),
      {"--install-dir", install, "--package", package, "--wait-pid", "0", "--restart=false"});

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(testing::contains(testing::loggerMessages(r.out), "=== SELF-COPY DETECTION ===")) << r.out;
  EXPECT_TRUE(announcements().empty()) << listText(announcements());
}

TEST_F(PlantedDllE2E, ABootstrapRunOverHttpFromTheTemporaryFolderLoadsNoneOfThem) {
  const std::string updater = paths::join({temp, "Updater.exe"});
  testing::writeText(updater, testing::readText(testing::updaterExePath()));
  const std::string server = box.mkdir({"server"});
  const std::string archive = modes_test::releaseArchive(testing::exampleRelease(), true);
  const std::string archivePath = paths::join({server, "KALDO-1.1.zip"});
  testing::writeText(archivePath, archive);
  const std::string manifest = paths::join({server, "latest.json"});
  testing::writeText(manifest, fmt::format(R"({{"version":"1.1","download_url":"{}","sha256":"{}"}})",
                                           testing::fsUrl(archivePath), testing::sha256Hex(archive)));
  const std::string install = box.path({"fresh"});

  const ProcessResult r = testing::runUpdaterExeAt(
      box, updater, {"--install-dir", install, "--manifest-url", testing::fsUrl(manifest), "--no-launch"});

  // Downloaded over HTTP through WinHTTP and checked with BCrypt's SHA-256.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  modes_test::expectSameTree(testing::withoutReleaseRecord(testing::readTree(install)), testing::releaseTree(testing::exampleRelease()));
  EXPECT_TRUE(announcements().empty()) << listText(announcements());
}

}  // namespace
}  // namespace updater
