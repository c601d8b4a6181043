#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace updater {

// The manifest's URL from a value that is either the URL of a JSON file
// (used as it is, less any trailing "/") or the root of an update server
// ("<root>/releases/<platform>/latest.json").
std::string normalizeManifestURL(std::string_view value, std::string_view platform);

// The manifest URL of bootstrap mode from the first source that gives one:
// --manifest-url, then "manifest_url" and "update_server_url" of the
// optional updater.json in the updater's directory (ignored whole when it
// cannot be read or decoded), then the program's built-in default
// (`defaultManifestURL`; `serverRoot` is the root its messages name). Fails
// with the five-line explanation when none does.
Expected<std::string> resolveManifestURL(std::string_view option, const std::string& updaterDir,
                                         std::string_view platform, std::string_view defaultManifestURL,
                                         std::string_view serverRoot);

}  // namespace updater
