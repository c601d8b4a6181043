/*
 * Checks how the manifest's address is chosen and brought to its full form. The sources are tried
 * in order: the option, then manifest_url and update_server_url from updater.json in the given
 * folder, then the default. A blank source gives way to the next, and a file that does not decode
 * counts as no file at all. Cases that read updater.json get a sandbox folder of their own, so no
 * file from another case is found.
 */
#include "bootstrap/manifest_location.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/sandbox.h"

namespace updater {
namespace {

using testing::Sandbox;

// Trailing slashes go before the ending is tested: ".../latest.json/" loses its slash, then ends
// in .json and is kept, so "linux" never enters it. The ending is matched in either letter case
// and at the end of the whole text, so "latest.json?sig=1" is taken for a server root and gets the
// platform path appended. A backslash at the end is not trimmed.
TEST(NormalizeManifestURL, JsonFilesAsTheyAreOtherwiseAServerRoot) {
  const struct {
    const char* value;
    const char* platform;
    const char* want;
  } cases[] = {
      {"https://u.example.com", "win64", "https://u.example.com/releases/win64/latest.json"},
      {"https://u.example.com///", "win64", "https://u.example.com/releases/win64/latest.json"},
      {"https://u.example.com/releases/win64/latest.json/", "linux", "https://u.example.com/releases/win64/latest.json"},
      {"https://u.example.com/X.JSON", "win64", "https://u.example.com/X.JSON"},
      {"https://u.example.com/latest.json?sig=1", "win64",
       "https://u.example.com/latest.json?sig=1/releases/win64/latest.json"},
      {"file:///C:/updates", "win64", "file:///C:/updates/releases/win64/latest.json"},
      {"https://u.example.com", "", "https://u.example.com/releases//latest.json"},
      {"https://u.example.com\\", "win64", "https://u.example.com\\/releases/win64/latest.json"},
      {".json", "win64", ".json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(normalizeManifestURL(c.value, c.platform), c.want);
  }
}

TEST(ResolveManifestURL, SourcesInOrder) {
  const std::string fallback = "https://default.example.com/releases/win64/latest.json";
  const struct {
    const char* name;
    const char* option;
    const char* config;  // updater.json; nullptr: none
    std::string want;
  } cases[] = {
      {"option wins", " https://o.example.com ", R"({"manifest_url": "https://m.example.com/a.json"})",
       "https://o.example.com/releases/win64/latest.json"},
      {"blank option counts as absent", " \t ", R"({"manifest_url": "https://m.example.com/a.json"})",
       "https://m.example.com/a.json"},
      {"manifest_url before update_server_url", "",
       R"({"update_server_url": "https://s.example.com", "manifest_url": "https://m.example.com/a.json"})",
       "https://m.example.com/a.json"},
      {"blank manifest_url gives way", "", R"({"manifest_url": "  ", "update_server_url": "https://s.example.com/"})",
       "https://s.example.com/releases/win64/latest.json"},
      {"keys in other letter case", "", R"({"Update_Server_URL": "https://s.example.com"})",
       "https://s.example.com/releases/win64/latest.json"},
      {"byte-order mark: ignored whole", "", "\xEF\xBB\xBF{\"update_server_url\": \"https://s.example.com\"}", fallback},
      {"a number: ignored whole", "", R"({"manifest_url": 5, "update_server_url": "https://s.example.com"})",
       fallback},
      {"no file", "", nullptr, fallback},
      {"empty object", "", "{}", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    // A null config writes no file, while "{}" writes one without addresses; the two rows take
    // different ways to the same fallback.
    if (c.config != nullptr) testing::writeText(box.path({"updater.json"}), c.config);
    auto url = resolveManifestURL(c.option, box.root(), "win64", fallback, "https://default.example.com");
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, c.want);
  }
}

// The platform is arm64 but the default names win64, and it comes back unchanged.
TEST(ResolveManifestURL, TheDefaultIgnoresThePlatform) {
  Sandbox box;
  auto url = resolveManifestURL("", box.root(), "arm64", "https://d.example.com/releases/win64/latest.json",
                                "https://d.example.com");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://d.example.com/releases/win64/latest.json");
}

// A default of two blanks counts as none. The last argument is no source of an address: it is
// quoted in the second hint as the example to put into updater.json. The text is compared whole,
// so a change of wording, indent or line break has to be made here too.
TEST(ResolveManifestURL, NoSourceGivesTheFiveLineExplanation) {
  Sandbox box;
  auto url = resolveManifestURL("", box.root(), "win64", "  ", "https://updates.example.com");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(),
            "не задан адрес сервера обновлений/манифеста.\n"
            "  Укажите его одним из способов:\n"
            "    1) флаг --manifest-url=<полный URL до latest.json>\n"
            "    2) файл updater.json рядом с Updater.exe: {\"update_server_url\": \"https://updates.example.com\"}\n"
            "    3) сборка с cmake -DUPDATER_DEFAULT_MANIFEST_URL=...");
}

}  // namespace
}  // namespace updater
