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

// SHA-256 of the bytes, 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// "file:///C:/x/y" for C:\x\y, "file:///tmp/y" for /tmp/y.
std::string fileUrl(std::string path);

}  // namespace updater::testing
