#include "platform/env.h"

#include "base/format.h"
#include "base/paths.h"

namespace updater::platform {

Expected<std::string> checkTempDir(std::string reported) {
  if (reported.empty()) return fail("no temporary folder: the system reports an empty path");
  if (!paths::isAbs(reported)) {
    return fail(fmt::format("no temporary folder: {} is not an absolute path", goQuote(reported)));
  }
  // "C:\Temp\" -> "C:\Temp"; a root such as "C:\" or "/" keeps its separator.
  while (reported.size() > 1 && paths::native::isSeparator(reported.back()) && !paths::isRoot(reported)) {
    reported.pop_back();
  }
  return reported;
}

}  // namespace updater::platform
