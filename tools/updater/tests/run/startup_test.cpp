#include <gtest/gtest.h>

#include "run/startup.h"

namespace updater {
namespace {

TEST(StartupMode, EffectiveModeFromModeAndPackage) {
  const struct {
    const char* mode;
    const char* package;
    const char* want;
  } cases[] = {
      {"", "", "bootstrap"},
      {"", "update.zip", "apply"},
      {"", " \t\u00a0\u3000", "bootstrap"},  // a blank package does not choose apply
      {" Restore ", "", "restore"},
      {"BOOTSTRAP", "update.zip", "bootstrap"},
      {"\u3000apply\u00a0", "", "apply"},
      {"foo", "", "foo"},  // unknown words run the apply sequence, shown as typed
      {"  ", "x.zip", "apply"},
      {"ВОССТАНОВИТЬ", "", "восстановить"},
  };
  for (const auto& c : cases) {
    Options o;
    o.mode = c.mode;
    o.package = c.package;
    EXPECT_EQ(effectiveMode(o), c.want) << "mode=" << c.mode << " package=" << c.package;
  }
}

}  // namespace
}  // namespace updater
