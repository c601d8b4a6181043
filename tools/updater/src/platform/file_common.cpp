#include "platform/file.h"

#include <random>

#include "base/paths.h"

namespace updater::platform {

Expected<std::string> createUniqueDirectory(const std::string& parent, std::string_view prefix) {
  static std::mt19937_64 engine{std::random_device{}()};
  Error last("mkdir: no attempt made");
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Exclusive creation: a name that exists, whoever made it, is never reused.
    const std::string path = paths::join({parent, std::string(prefix) + std::to_string(engine() % 10000000000ULL)});
    auto made = createDirectory(path);
    if (made) return path;
    if (!errorIs(made.error(), ErrorKind::AlreadyExists)) return fail(made.error());
    last = made.error();
  }
  return fail(std::move(last));
}

}  // namespace updater::platform
