#include "bootstrap/delta_update.h"

#include <gtest/gtest.h>

#include <string>

#include "delta/chunk_index.h"

namespace updater {
namespace {

delta::Digest digestOfByte(std::uint8_t b) {
  delta::Digest d{};
  d.fill(b);
  return d;
}

// The index is taken for the manifest's archive alone: the one whose size
// and SHA-256 the manifest gives. A manifest without size_bytes ties it by
// the digest; one without sha256 ties it by nothing.
TEST(CheckIndexOfManifest, TakesOnlyTheIndexOfTheManifestsArchive) {
  delta::ChunkIndex index;
  index.archiveSize = 123456;
  index.archiveSha256 = digestOfByte(0xab);
  const std::string ours = delta::hexOf(index.archiveSha256);
  const std::string another = delta::hexOf(digestOfByte(0xac));
  const struct {
    const char* name;
    std::string sha256;
    std::int64_t size;
    const char* refusal;  // empty: taken
  } cases[] = {
      {"the same archive", ours, 123456, ""},
      {"no size_bytes, the same digest", ours, 0, ""},
      {"another digest, the same size",
       another, 123456, "the chunk index describes another archive: its SHA-256 is abab"},
      {"another digest without size_bytes", another, 0, "the manifest's acacac"},
      {"a digest that differs in its last character", ours.substr(0, 63) + "c", 123456, "another archive"},
      {"another size, the same digest", ours, 123457,
       "the chunk index describes an archive of 123456 bytes, the manifest one of 123457"},
      {"no sha256", "", 123456, "the manifest gives no sha256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateManifest manifest;
    manifest.Version = "2.0";
    manifest.SHA256 = c.sha256;
    manifest.SizeBytes = c.size;
    const Status checked = checkIndexOfManifest(index, manifest);
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().message().find(c.refusal), std::string::npos) << checked.error().message();
    }
  }
}

}  // namespace
}  // namespace updater
