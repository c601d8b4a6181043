/*
 * Publishes small releases for the bootstrap tests and checks what an installation made of them.
 * The release's files and the installed tree become comparable once releaseTree has added the
 * folders and withoutReleaseRecord has dropped the record, which expectReleaseRecord checks
 * separately.
 */
#include "support/release_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/paths.h"
#include "bootstrap/release_record.h"
#include "crypto/sha256.h"
#include "platform/file_system.h"
#include "support/fake_app.h"
#include "support/sandbox.h"
#include "support/test_server.h"

namespace updater::testing {

ProxiedRelease publishBehindProxyName(const std::string& server, const std::string& archive, const std::string& token) {
  const auto behindProxy = [&](const std::string& path) {
    std::string url = fsUrl(path);
    // Swaps the 9 characters of the loopback address for the host name and keeps the rest. fsUrl
    // must return a URL with that address, as replace throws when find has no match.
    url.replace(url.find("127.0.0.1"), 9, "updates.kaldo.test");
    return url + "?t=" + token;
  };
  const std::string zip = paths::join({server, "KALDO-1.1.zip"});
  writeText(zip, archive);
  ProxiedRelease release;
  release.archiveUrl = behindProxy(zip);
  release.manifestPath = paths::join({server, "latest.json"});
  // Doubled braces are fmt's way to write literal ones. The digest is taken from the same bytes
  // that went into the zip.
  writeText(release.manifestPath, fmt::format(R"({{"version":"1.1","download_url":"{}","sha256":"{}"}})",
                                              release.archiveUrl, sha256Hex(archive)));
  release.manifestUrl = behindProxy(release.manifestPath) + "&as=.json";
  return release;
}

std::vector<modes_test::ReleaseFile> exampleRelease() {
  return {{"KALDO.exe", fakeAppImage(modes_test::kMiB + 100, "version 1.1")},
          {"readme.txt", "KALDO 1.1\n"},
          {"plugins/a.dll", "plugin a 1.1"}};
}

Tree withoutReleaseRecord(const Tree& tree) {
  Tree kept;
  for (const auto& entry : tree) {
    // Compares the whole path, so a file of that name in a subfolder stays.
    if (entry.first != kReleaseRecordName) kept.push_back(entry);
  }
  return kept;
}

void expectReleaseRecord(const std::string& installDir, std::string_view version, std::string_view sha256,
                         std::string_view platform) {
  auto record = readReleaseRecord(installDir, platform::systemFileSystem());
  // The first check is whether reading worked, the second whether there is a record. A failure
  // leaves this function only; the calling test goes on.
  ASSERT_TRUE(record) << record.error().message();
  ASSERT_TRUE(*record) << "no " << kReleaseRecordName << " in " << installDir;
  EXPECT_EQ((*record)->version, version);
  EXPECT_EQ((*record)->platform, platform);
  EXPECT_EQ((*record)->sha256, sha256);
}

Tree releaseTree(const std::vector<modes_test::ReleaseFile>& files) {
  Tree tree;
  for (const auto& f : files) {
    tree.emplace_back(f.name, f.content);
    // Each folder of the release, as readTree lists it.
    for (auto slash = f.name.find('/'); slash != std::string::npos; slash = f.name.find('/', slash + 1)) {
      tree.emplace_back(f.name.substr(0, slash + 1), "");
    }
  }
  tree = sorted(tree);
  // unique removes only neighbouring duplicates, so the sort has to come first. Two files in
  // "plugins/" add that folder twice, and one entry remains.
  tree.erase(std::unique(tree.begin(), tree.end()), tree.end());
  return tree;
}

std::string sha256Hex(std::string_view data) {
  auto h = crypto::Sha256::create();
  if (!h || !h->update(data)) {
    ADD_FAILURE() << "SHA-256 unavailable";
    return {};
  }
  auto hex = h->finishHex();
  if (!hex) ADD_FAILURE() << hex.error().message();
  return hex ? *hex : std::string();
}

std::string fileUrl(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // A drive path gets the "/" before its letter.
  std::string url = "file://";
  // "/tmp/y" brings the third slash itself, and an empty path gets none.
  if (!path.empty() && path[0] != '/') url += '/';
  return url + path;
}

}  // namespace updater::testing
