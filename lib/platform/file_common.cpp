/*
 * Creates private directories under random names. The temporary-folder variant only finds the
 * parent and leaves the rest to the general one, which tries number after number until one is new.
 */
#include "platform/file.h"

#include <random>

#include "base/paths.h"
#include "platform/env.h"

namespace updater::platform {

Expected<std::string> createUniqueDirectory(const std::string& parent, std::string_view prefix) {
  static std::mt19937_64 engine{std::random_device{}()};
  Error last("mkdir: no attempt made");
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Exclusive creation: a name that exists, whoever made it, is never reused.
    const std::string path = paths::join({parent, std::string(prefix) + std::to_string(engine() % 10000000000ULL)});
    auto made = createPrivateDirectory(path);
    if (made) return path;
    // Only a taken name is worth another number; any other failure would just repeat, so it ends
    // the loop at once.
    if (!errorIs(made.error(), ErrorKind::AlreadyExists)) return fail(made.error());
    last = made.error();
  }
  return fail(std::move(last));
}

Expected<std::string> createUniqueTempDirectory(std::string_view prefix) {
  auto temp = tempDir();
  if (!temp) return fail(temp.error());
  return createUniqueDirectory(*temp, prefix);
}

}  // namespace updater::platform
