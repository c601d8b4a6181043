/*
 * Makes a path absolute and, on Windows, prefixes it when it is long.
 */
#include "platform/long_path.h"

#include "platform/file_system.h"

namespace updater {

std::string windowsLongPathForm(std::string_view absolutePath) {
  constexpr std::string_view kPrefix = R"(\\?\)";
  // UNC and device paths, prefixed ones included, are never changed.
  if (absolutePath.starts_with(R"(\\)")) return std::string(absolutePath);
  // The size is taken before the prefix: 259 bytes come back unchanged, 260 come back as 264.
  if (absolutePath.size() < 260) return std::string(absolutePath);
  return std::string(kPrefix) + std::string(absolutePath);
}

std::string longPath(const std::string& path) {
  auto absolute = platform::absolutePath(path);
  if (!absolute) return path;
#ifdef _WIN32
  return windowsLongPathForm(*absolute);
#else
  return *absolute;
#endif
}

}  // namespace updater
