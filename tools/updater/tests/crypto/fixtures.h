#pragma once

#include <string>
#include <string_view>

#include "support/sandbox.h"

namespace updater::testing {

// A file of tests/data/signing (see its README), as the build copied it
// beside the test program.
inline std::string signingFixturePath(std::string_view name) {
  return besideTestProgram({"testdata", "signing", name});
}
inline std::string signingFixture(std::string_view name) { return readText(signingFixturePath(name)); }

}  // namespace updater::testing
