// Bootstrap runs of an Updater.exe built with the tests' release key pinned
// (bin/pinned/Updater.exe): only a manifest signed with that key's private
// half is read, and nothing is downloaded for one that is not.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "bootstrap/manifest.h"
#include "platform/file.h"
#include "platform/signature.h"
#include "support/mode_fixture.h"
#include "support/release_support.h"
#include "support/test_server.h"

namespace updater {
namespace {

using testing::ProcessResult;
using testing::Sandbox;

// The tests' key pair and another (testdata/signing).
std::string signingData(std::string_view name) {
  return testing::readText(testing::besideTestProgram({"testdata", "signing", name}));
}

class SignedManifestE2E : public ::testing::Test {
 protected:
  Sandbox box;
  const std::string install = box.path({"install"});
  const std::string server = box.mkdir({"server"});
  const std::string archive = modes_test::releaseArchive(testing::exampleRelease(), true);
  const std::string token = testing::uniqueToken();
  const std::string manifestPath = paths::join({server, "latest.json"});

  SignedManifestE2E() { testing::writeText(paths::join({server, "KALDO-1.1.zip"}), archive); }

  // The manifest as the server publishes it: the archive by its full URL,
  // which carries the token so that the server's record shows whether it
  // was requested.
  std::string manifest() const {
    return fmt::format(R"({{"version":"1.1","download_url":"{}?t={}","sha256":"{}"}})",
                       testing::fsUrl(paths::join({server, "KALDO-1.1.zip"})), token, testing::sha256Hex(archive));
  }
  static std::string sign(const std::string& key, const std::string& data) {
    auto signature = platform::signData(key, data);
    EXPECT_TRUE(signature) << signature.error().message();
    return signature ? *signature : std::string();
  }
  // The manifest's URL over HTTP with the token, still ending in ".json" (a
  // URL that does not is taken as a server's root).
  std::string servedManifest() const { return testing::fsUrl(manifestPath) + "?t=" + token + "&as=.json"; }
  ProcessResult runPinned(const std::string& url) {
    return testing::runUpdaterExeAt(box, testing::besideTestProgram({"pinned", "Updater.exe"}),
                                    {"--install-dir", install, "--manifest-url", url, "--no-launch"});
  }
  bool archiveRequested() const {
    for (const auto& request : testing::serverLog(token)) {
      if (request.path.ends_with("KALDO-1.1.zip")) return true;
    }
    return false;
  }
};

TEST_F(SignedManifestE2E, ASignedManifestInstallsOverHttpAndFromAFile) {
  testing::writeText(manifestPath, manifest());
  testing::writeText(manifestPath + ".sig", sign(signingData("key.pem"), manifest()));
  for (const std::string& url : {servedManifest(), testing::fileUrl(manifestPath)}) {
    SCOPED_TRACE(url);
    (void)platform::removeTree(install);
    const ProcessResult r = runPinned(url);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    modes_test::expectSameTree(testing::readTree(install), testing::releaseTree(testing::exampleRelease()));
    EXPECT_TRUE(testing::contains(testing::loggerMessages(r.out), "Manifest signature verified: " + signatureURL(url)))
        << r.out;
  }
  // The signature was fetched beside the manifest, by the same client.
  bool fetchedSignature = false;
  for (const auto& request : testing::serverLog(token)) fetchedSignature |= request.path.ends_with("latest.json.sig");
  EXPECT_TRUE(fetchedSignature);
}

TEST_F(SignedManifestE2E, WhatTheKeyDidNotSignIsRefusedBeforeAnythingIsDownloaded) {
  const std::string good = manifest();
  const std::string signature = sign(signingData("key.pem"), good);
  std::string changed = good;
  changed[changed.find("1.1")] = '2';  // "version":"2.1": one byte
  const struct {
    const char* name;
    std::string manifest;
    std::optional<std::string> signature;  // none: no .sig published (404)
    std::string cause;                     // the error's text after the manifest's URL
  } cases[] = {
      {"a manifest changed by one byte", changed, signature, "signature does not match"},
      {"a signature of another key", good, sign(signingData("other-key.pem"), good), "signature does not match"},
      {"no signature", good, std::nullopt, "404 Not Found"},
      {"a truncated signature", good, signature.substr(0, signature.size() - 5), "signature"},
      {"an empty signature", good, std::string(), "signature"},
  };
  const std::string url = servedManifest();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeText(manifestPath, c.manifest);
    (void)platform::removeTree(manifestPath + ".sig");
    if (c.signature) testing::writeText(manifestPath + ".sig", *c.signature);
    const ProcessResult r = runPinned(url);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string prefix = "\nОШИБКА: не удалось проверить подпись обновления (" + url + "): ";
    ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.cause, prefix.size()), std::string::npos) << r.err;
    // Nothing of the manifest was used: no version shown, no download.
    EXPECT_EQ(r.out.find("Доступна версия"), std::string::npos) << r.out;
    EXPECT_FALSE(archiveRequested());
    for (const auto& name : testing::listDir(box.path({"temp"}))) {
      EXPECT_FALSE(name.starts_with("kaldo_bootstrap_")) << name;
    }
    EXPECT_TRUE(testing::listDir(install).empty());
  }
}

// The updater of the product build pins no key unless the build setting
// gives one: the same signed release installs without its signature being
// looked at.
TEST_F(SignedManifestE2E, AnUpdaterWithoutAKeyReadsNoSignature) {
  testing::writeText(manifestPath, manifest());
  const ProcessResult r =
      testing::runUpdaterExe(box, {"--install-dir", install, "--manifest-url", servedManifest(), "--no-launch"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& request : testing::serverLog(token)) EXPECT_FALSE(request.path.ends_with(".sig")) << request.target;
}

}  // namespace
}  // namespace updater
