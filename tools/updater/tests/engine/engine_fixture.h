#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "engine/io.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "support/fake_clock.h"
#include "support/faulty_file_system.h"
#include "support/recording_logger.h"
#include "support/sandbox.h"

// What the engine's tests share: a sandbox for real files, a file system
// that fails on demand, a clock that records pauses instead of sleeping and
// a logger that keeps its lines.
namespace updater::engine_test {

using namespace std::chrono_literals;
using testing::FsOp;

// A path written with "/" in the native form ("logs\app.log" on Windows),
// as relative paths appear in log lines and fault patterns.
inline std::string native(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '/', paths::kSeparator);
  return s;
}

// Entries below `root`, given relative with "/": a name ending in "/" is a
// directory, anything else a file with that content.
using Tree = std::vector<std::pair<std::string, std::string>>;

inline void makeTree(const std::string& root, const Tree& tree) {
  for (const auto& [relative, content] : tree) {
    const std::string path = paths::join({root, relative});
    if (relative.ends_with('/')) {
      auto made = platform::createDirectories(path);
      ASSERT_TRUE(made) << made.error().message();
      continue;
    }
    auto made = platform::createDirectories(paths::dir(path));
    ASSERT_TRUE(made) << made.error().message();
    testing::writeText(path, content);
  }
}

// What is below `root`, in the form makeTree takes, sorted by path.
inline Tree readTree(const std::string& root) {
  Tree tree;
  auto walked = platform::walk(
      platform::systemFileSystem(), root,
      [&](const std::string& path, const platform::FileInfo* info, const Error* error) -> Expected<platform::WalkStep> {
        if (error != nullptr) return fail(*error);
        if (path == root) return platform::WalkStep::Continue;
        std::string relative = path.substr(root.size() + 1);
        std::replace(relative.begin(), relative.end(), paths::kSeparator, '/');
        if (info->isDirectory()) {
          tree.emplace_back(relative + "/", "");
        } else {
          tree.emplace_back(relative, testing::readText(path));
        }
        return platform::WalkStep::Continue;
      });
  EXPECT_TRUE(walked) << walked.error().message();
  std::sort(tree.begin(), tree.end());
  return tree;
}

inline Tree sorted(Tree tree) {
  std::sort(tree.begin(), tree.end());
  return tree;
}

inline bool exists(const std::string& path) { return platform::pathExists(path); }

class EngineTest : public ::testing::Test {
 protected:
  testing::Sandbox box;
  testing::FaultyFileSystem fs;
  testing::FakeClock clock;
  testing::RecordingLogger log;
  EngineIo io{fs, clock};
};

}  // namespace updater::engine_test
