// A release folder packed by the built kaldo-release and installed by the
// built Updater.exe in bootstrap mode: the install folder then holds exactly
// the release folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/paths.h"
#include "support/mode_fixture.h"
#include "support/release_runs.h"
#include "support/release_support.h"
#include "support/test_server.h"

namespace updater {
namespace {

using testing::ProcessResult;

class PackThenInstall : public ::testing::Test {
 protected:
  testing::Sandbox box;
  const std::string from = box.path({"release"});
  const std::string published = box.path({"published"});
  const std::string install = box.path({"install"});

  void SetUp() override { testing::makeTree(from, release_test::exampleRelease()); }

  void pack(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"pack", "--from", from, "--version", "2.0.1", "--out", published};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessResult r = release_test::runRelease(box, args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // By the product's Updater.exe, or by another program (one with a release key pinned).
  void installFrom(const std::string& manifestUrl, const std::string& updater = testing::updaterExePath()) {
    const ProcessResult r = testing::runUpdaterExeAt(
        box, updater, {"--install-dir", install, "--manifest-url", manifestUrl, "--no-launch"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    modes_test::expectSameTree(testing::withoutReleaseRecord(testing::readTree(install)), release_test::exampleRelease());
  }
};

TEST_F(PackThenInstall, FromAFileManifest) {
  ASSERT_NO_FATAL_FAILURE(pack());
  installFrom(testing::fileUrl(paths::join({published, "latest.json"})));
}

// The test server's URLs of sandbox files are not folders of each other, so
// the manifest names the archive by its whole URL.
TEST_F(PackThenInstall, OverHttp) {
  ASSERT_NO_FATAL_FAILURE(pack({"--download-url", testing::fsUrl(paths::join({published, "KALDO-2.0.1.zip"}))}));
  installFrom(testing::fsUrl(paths::join({published, "latest.json"})));
}

// Packed into the server's layout (a folder that ends in releases/win64),
// the release names its archive by the path that the updater's own rule
// takes from the manifest's URL: no --download-url, and no 404.
TEST_F(PackThenInstall, IntoTheServersLayoutWithoutADownloadUrl) {
  const std::string site = box.path({"site"});
  const ProcessResult packed = release_test::runRelease(
      box, {"pack", "--from", from, "--version", "2.0.1", "--out", paths::join({site, "releases", "win64"})});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_NE(packed.out.find("kaldo-release: download_url is releases/win64/KALDO-2.0.1.zip: "), std::string::npos)
      << packed.out;
  // The site's root as the server's root: the rest of the URL in plain form.
  const std::string manifestUrl = testing::fsUrl(site) + "/releases/win64/latest.json";
  const ProcessResult verified = release_test::runRelease(box, {"verify", manifestUrl});
  ASSERT_EQ(verified.status, 0) << verified.out << verified.err;
  installFrom(manifestUrl);
}

// Signed with the tests' key, checked by verify over HTTP, and installed by
// the updater that pins the key's public half (bin/pinned/Updater.exe).
TEST_F(PackThenInstall, SignedVerifiedAndInstalledByAnUpdaterThatPinsTheKey) {
  const std::string keys = testing::besideTestProgram({"testdata", "signing"});
  const std::string archiveUrl = testing::fsUrl(paths::join({published, "KALDO-2.0.1.zip"}));
  const std::string chunksUrl = testing::fsUrl(paths::join({published, "KALDO-2.0.1.chunks"}));
  ASSERT_NO_FATAL_FAILURE(
      pack({"--download-url", archiveUrl, "--chunks-url", chunksUrl, "--sign", paths::join({keys, "key.pem"})}));
  const std::string manifestUrl = testing::fsUrl(paths::join({published, "latest.json"}));
  const std::string publicKey = testing::readText(paths::join({keys, "key.pub"}));

  const ProcessResult verified = release_test::runRelease(box, {"verify", manifestUrl, "--key", publicKey});
  ASSERT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("kaldo-release: verified version 2.0.1 at " + manifestUrl), std::string::npos)
      << verified.out;
  EXPECT_NE(verified.out.find("kaldo-release: chunk index " + chunksUrl + ": "), std::string::npos) << verified.out;
  installFrom(manifestUrl, testing::besideTestProgram({"pinned", "Updater.exe"}));
}

}  // namespace
}  // namespace updater
