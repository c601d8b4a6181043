#include "crypto/file_digest.h"

#include <cstdint>
#include <memory>

#include "crypto/sha256.h"
#include "platform/long_path.h"

namespace updater::crypto {
namespace {

constexpr std::size_t kHashBuffer = 1 << 20;

}  // namespace

Expected<std::string> sha256File(const std::string& path) {
  auto file = platform::systemFileSystem().openRead(longPath(path));
  if (!file) return fail(file.error());
  return sha256File(*file);
}

Expected<std::string> sha256File(platform::File& file) {
  auto digest = sha256FileDigest(file);
  if (!digest) return fail(digest.error());
  return lowerHex(*digest);
}

Expected<std::string> sha256FileDigest(platform::File& file) {
  auto hash = Sha256::create();
  if (!hash) return fail(hash.error());
  // Not zeroed: a plan hashes thousands of small files, and only the bytes
  // read are looked at.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kHashBuffer);
  for (std::uint64_t offset = 0;;) {
    auto got = file.readAt(offset, buffer.get(), kHashBuffer);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (auto fed = hash->update(std::string_view(buffer.get(), *got)); !fed) return fail(fed.error());
    offset += *got;
  }
  return hash->finish();
}

}  // namespace updater::crypto
