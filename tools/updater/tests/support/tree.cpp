#include "support/tree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/paths.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "support/sandbox.h"

namespace updater::testing {

std::string native(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '/', paths::kSeparator);
  return s;
}

void makeTree(const std::string& root, const Tree& tree) {
  for (const auto& [relative, content] : tree) {
    const std::string path = paths::join({root, relative});
    if (relative.ends_with('/')) {
      auto made = platform::createDirectories(path);
      ASSERT_TRUE(made) << made.error().message();
      continue;
    }
    auto made = platform::createDirectories(paths::dir(path));
    ASSERT_TRUE(made) << made.error().message();
    writeText(path, content);
  }
}

Tree readTree(const std::string& root) {
  Tree tree;
  auto walked = platform::walk(
      platform::systemFileSystem(), root,
      [&](const std::string& path, const platform::FileInfo* info, const Error* error) -> Expected<platform::WalkStep> {
        if (error != nullptr) return fail(*error);
        if (path == root) return platform::WalkStep::Continue;
        std::string relative = path.substr(root.size() + 1);
        std::replace(relative.begin(), relative.end(), paths::kSeparator, '/');
        // A link or a special file is never read through: reading a FIFO
        // would block the test, a link would show another tree's file.
        if (info->isDirectory()) {
          tree.emplace_back(relative + "/", "");
        } else if (info->kind == platform::EntryKind::Symlink) {
          tree.emplace_back(relative, kLinkEntry);
        } else if (info->kind == platform::EntryKind::Other) {
          tree.emplace_back(relative, kSpecialEntry);
        } else {
          tree.emplace_back(relative, readText(path));
        }
        return platform::WalkStep::Continue;
      });
  EXPECT_TRUE(walked) << walked.error().message();
  std::sort(tree.begin(), tree.end());
  return tree;
}

Tree sorted(Tree tree) {
  std::sort(tree.begin(), tree.end());
  return tree;
}

}  // namespace updater::testing
