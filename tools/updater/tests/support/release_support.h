#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/mode_fixture.h"
#include "support/tree.h"

// What the bootstrap tests publish and expect: a small release, its files as
// a tree, digests and "file://" URLs of sandbox paths.
namespace updater::testing {

// Release 1.1: the fake application (above the size check) and two files.
std::vector<modes_test::ReleaseFile> exampleRelease();
// The release's files as the tree an install holds after a first installation.
Tree releaseTree(const std::vector<modes_test::ReleaseFile>& files);

// The tree of an install without the record of its release
// (".kaldo-release"), which a bootstrap installation adds beside the files.
Tree withoutReleaseRecord(const Tree& tree);
// Fails the current test unless the install records this release.
void expectReleaseRecord(const std::string& installDir, std::string_view version, std::string_view sha256,
                         std::string_view platform = "win64");

// SHA-256 of the bytes, 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// "file:///C:/x/y" for C:\x\y, "file:///tmp/y" for /tmp/y.
std::string fileUrl(std::string path);

// A release published in the folder `server` of a test sandbox,
// "KALDO-1.1.zip" and "latest.json" naming it by its full URL, both served
// by the HTTP test server under a name only its proxies reach (they take
// every name for 127.0.0.1). The URLs carry t=<token>; the manifest's also
// "&as=.json", so that the updater reads it as a manifest.
struct ProxiedRelease {
  std::string manifestPath;
  std::string manifestUrl;
  std::string archiveUrl;
};
ProxiedRelease publishBehindProxyName(const std::string& server, const std::string& archive, const std::string& token);

}  // namespace updater::testing
