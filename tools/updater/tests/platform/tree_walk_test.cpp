/*
 * Checks that relativePath strips a walk's root from a path at or below it, and fails for a path
 * elsewhere. Each case gives root, path and expected result, with an empty result standing for
 * failure; that is unambiguous because the root itself yields "." and not an empty string.
 */
#include "platform/tree_walk.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/engine_fixture.h"

namespace updater::engine_test {
namespace {

TEST(EngineRelativePath, PathsBelowTheWalksRoot) {
#ifdef _WIN32
  // Unlike the other roots, this one already ends in a separator, so the entry's name follows it
  // directly.
  const std::string volumeRoot = "C:\\";
  const std::string prefixed = "\\\\?\\C:\\very\\long";
#else
  const std::string volumeRoot = "/";
  const std::string prefixed = "/very/long";
#endif
  const struct {
    const char* name;
    std::string root;
    std::string path;
    std::string relative;  // "" when it must fail
  } cases[] = {
      {"the root itself", native("/x/install"), native("/x/install"), "."},
      {"a direct entry", native("/x/install"), native("/x/install/KALDO.exe"), "KALDO.exe"},
      {"a deep entry", native("/x/install"), native("/x/install/res/icons/a.png"), native("res/icons/a.png")},
      {"below a volume root", volumeRoot, volumeRoot + "KALDO.exe", "KALDO.exe"},
      {"below a long-path root", prefixed, prefixed + native("/a/b"), native("a/b")},
      // A sibling that merely shares the root's text is not below it.
      {"sibling with a longer name", native("/x/install"), native("/x/installer/a"), ""},
      {"outside the root", native("/x/install"), native("/y/a"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relative = relativePath(c.root, c.path);
    if (c.relative.empty()) {
      ASSERT_FALSE(relative) << *relative;
      // The message must quote both paths exactly as they were passed in.
      EXPECT_EQ(relative.error().message(), "Rel: can't make " + c.path + " relative to " + c.root);
    } else {
      ASSERT_TRUE(relative) << relative.error().message();
      EXPECT_EQ(*relative, c.relative);
    }
  }
}

}  // namespace
}  // namespace updater::engine_test
