#include "base/version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace updater {
namespace {

TEST(CompareVersions, DottedNumbersPreReleasesAndWhatDoesNotRead) {
  const struct {
    std::string_view a;
    std::string_view b;
    std::optional<int> order;  // the sign; nothing: no order is known
  } cases[] = {
      {"2.5", "2.4", 1},
      {"2.4", "2.5", -1},
      {"2.5", "2.5", 0},
      // Numbers, not texts: 10 comes after 9.
      {"2.10", "2.9", 1},
      {"10.0", "9.99.99", 1},
      {"2.5", "2.5.0", 0},
      {"2.5.1", "2.5", 1},
      {"02.5", "2.5", 0},
      {"99999999999999999999999.1", "99999999999999999999998.9", 1},
      // A pre-release comes before its release, and after the one before.
      {"2.5-rc1", "2.5", -1},
      {"2.5-rc1", "2.4.9", 1},
      {"2.5-alpha", "2.5-beta", -1},
      {"2.5-rc.2", "2.5-rc.10", -1},
      {"2.5-rc.1", "2.5-rc", 1},
      {"2.5-1", "2.5-alpha", -1},
      // Build information does not count.
      {"2.5+42", "2.5+43", 0},
      {"2.5+42", "2.4", 1},
      // Anything else orders nothing.
      {"v2.5", "2.4", std::nullopt},
      {"2.5", "", std::nullopt},
      {"2..5", "2.4", std::nullopt},
      {"2.5-", "2.4", std::nullopt},
      {"2.5-rc_1", "2.4", std::nullopt},
      {"latest", "2.4", std::nullopt},
      {"2.4", "2.5 ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " against " << c.b);
    const auto order = compareVersions(c.a, c.b);
    ASSERT_EQ(order.has_value(), c.order.has_value());
    if (!order) continue;
    EXPECT_EQ((*order > 0) - (*order < 0), *c.order);
    // The other way round, the other sign.
    const auto reverse = compareVersions(c.b, c.a);
    ASSERT_TRUE(reverse);
    EXPECT_EQ((*reverse > 0) - (*reverse < 0), -*c.order);
  }
}

}  // namespace
}  // namespace updater
