#include "platform/long_path.h"

#include "platform/file_system.h"

namespace updater {

std::string longPath(const std::string& path) {
  auto absolute = platform::absolutePath(path);
  if (!absolute) return path;
  // Linux has no such limit: only absolute and clean.
  return *absolute;
}

}  // namespace updater
