#include "delta/chunked_archive.h"

#include <gtest/gtest.h>

#include <string>

#include "base/paths.h"
#include "support/release_support.h"
#include "support/sandbox.h"
#include "support/tree.h"
#include "support/zip_builder.h"
#include "zip/zip_writer.h"

namespace updater::delta {
namespace {

constexpr ChunkSizes kSizes{256, 1024, 4096};

// The index names the archive that was written, by its size and digest,
// and the same folder gives the same archive and the same index again; an
// archive of other files is named by another digest even at the same size.
TEST(ChunkedArchive, TheIndexNamesTheArchiveItWasWrittenWith) {
  testing::Sandbox box;
  const std::string release = box.path({"release"});
  std::string data = testing::noiseBytes(20000, 7);
  testing::makeTree(release, {{"data.bin", data}, {"lib/", ""}, {"lib/a.txt", "some text, some text"}});
  const auto write = [&](const std::string& archive) {
    auto inputs = listZipInputs(release);
    EXPECT_TRUE(inputs) << inputs.error().message();
    auto index = writeChunkedArchive(archive, *inputs, kSizes);
    EXPECT_TRUE(index) << index.error().message();
    return *index;
  };

  const std::string first = box.path({"first.zip"});
  const ChunkIndex index = write(first);
  const std::string bytes = testing::readText(first);
  EXPECT_EQ(index.archiveSize, bytes.size());
  EXPECT_EQ(hexOf(index.archiveSha256), testing::sha256Hex(bytes));

  const std::string again = box.path({"again.zip"});
  const ChunkIndex second = write(again);
  EXPECT_EQ(testing::readText(again), bytes);
  EXPECT_EQ(encodeChunkIndex(second), encodeChunkIndex(index));

  // Noise of the same length is stored as it is: the same size, another digest.
  data.replace(5000, 100, testing::noiseBytes(100, 8));
  testing::makeTree(release, {{"data.bin", data}});
  const std::string changed = box.path({"changed.zip"});
  const ChunkIndex other = write(changed);
  ASSERT_EQ(other.archiveSize, index.archiveSize);
  EXPECT_NE(other.archiveSha256, index.archiveSha256);
  EXPECT_EQ(hexOf(other.archiveSha256), testing::sha256Hex(testing::readText(changed)));
}

}  // namespace
}  // namespace updater::delta
