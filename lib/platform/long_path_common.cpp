#include "platform/long_path.h"

namespace updater {

std::string windowsLongPathForm(std::string_view absolutePath) {
  constexpr std::string_view kPrefix = R"(\\?\)";
  // UNC and device paths, prefixed ones included, are never changed.
  if (absolutePath.starts_with(R"(\\)")) return std::string(absolutePath);
  if (absolutePath.size() < 260) return std::string(absolutePath);
  return std::string(kPrefix) + std::string(absolutePath);
}

}  // namespace updater
