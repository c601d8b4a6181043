/*
 * Settles which manifest URL a run uses by trying the sources in turn and returning at the first
 * non-blank one. Whatever a source holds, a full JSON URL or a server root, passes through the
 * same normalisation, so callers receive one form. No state is kept between calls.
 */
#include "bootstrap/manifest_location.h"

#include <fmt/format.h>

#include "base/paths.h"
#include "base/text.h"
#include "bootstrap/json_record.h"
#include "platform/file.h"
#include "platform/unicode.h"

namespace updater {
namespace {

// The length test comes first because size() - 5 would wrap round on a shorter string and make
// substr throw.
bool endsWithJson(std::string_view s) {
  return s.size() >= 5 && platform::equalFold(s.substr(s.size() - 5), ".json");
}

}  // namespace

// Slashes go before the suffix test, so "root/latest.json/" still counts as a JSON URL, and
// "root//" with "win64" gives "root/releases/win64/latest.json".
std::string normalizeManifestURL(std::string_view value, std::string_view platform) {
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  if (endsWithJson(value)) return std::string(value);
  return fmt::format("{}/releases/{}/latest.json", value, platform);
}

Expected<std::string> resolveManifestURL(std::string_view option, const std::string& updaterDir,
                                         std::string_view platform, std::string_view defaultManifestURL,
                                         std::string_view serverRoot) {
  if (auto v = trimSpace(option); !v.empty()) return normalizeManifestURL(v, platform);

  if (auto text = platform::readFile(paths::join({updaterDir, "updater.json"}))) {
    std::string manifestUrl;
    std::string updateServerUrl;
    const bool decoded = decodeJsonRecord(*text, {{"manifest_url", &manifestUrl},
                                                   {"update_server_url", &updateServerUrl}})
                             .has_value();
    if (decoded) {
      // Within the file manifest_url wins; blank values fall through to the built-in default.
      if (auto v = trimSpace(manifestUrl); !v.empty()) return normalizeManifestURL(v, platform);
      if (auto v = trimSpace(updateServerUrl); !v.empty()) return normalizeManifestURL(v, platform);
    }
  }

  if (auto v = trimSpace(defaultManifestURL); !v.empty()) return normalizeManifestURL(v, platform);

  return fail(fmt::format(
      "не задан адрес сервера обновлений/манифеста.\n"
      "  Укажите его одним из способов:\n"
      "    1) флаг --manifest-url=<полный URL до latest.json>\n"
      "    2) файл updater.json рядом с Updater.exe: {{\"update_server_url\": \"{}\"}}\n"
      "    3) сборка с cmake -DUPDATER_DEFAULT_MANIFEST_URL=...",
      serverRoot));
}

}  // namespace updater
