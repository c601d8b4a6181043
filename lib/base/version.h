#pragma once

#include <optional>
#include <string_view>

// Release versions as the vendor writes them: dotted numbers ("2.5",
// "2.10.1"), optionally a pre-release after a hyphen ("2.5-rc.1") and build
// information after a plus, which does not count ("2.5+42").
namespace updater {

// Below zero when `a` is the older version, zero when they are the same
// release, above zero when `a` is the newer. Missing numbers count as 0
// ("2.5" is "2.5.0"); a pre-release comes before its release, and
// pre-releases compare by their dot-separated parts, numbers as numbers and
// below words. Nothing when either text does not read as a version, so that
// a caller never judges an order it cannot know.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace updater
