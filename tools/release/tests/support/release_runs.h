#pragma once

#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/tree.h"

// What the tests of kaldo-release share: a release folder to pack, and runs
// of the built program.
namespace updater::release_test {

inline constexpr std::size_t kMiB = 1 << 20;

// A release as the vendor builds one: KALDO.exe and Updater.exe above the
// updater's minimum sizes, empty folders, Cyrillic names, an empty file, a
// big file that deflates well and one that deflate cannot make smaller.
testing::Tree exampleRelease();

// Bytes that deflate cannot make smaller.
std::string noise(std::size_t size, unsigned seed);

// The built kaldo-release beside the test program.
std::string releaseProgram();

// Runs it in the sandbox with the arguments, standard input empty.
testing::ProcessResult runRelease(const testing::Sandbox& box, const std::vector<std::string>& args);

// The text of the pack command's usage, as the program prints it.
std::string packUsageText();

}  // namespace updater::release_test
