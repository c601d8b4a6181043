#include "delta/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "support/zip_builder.h"

namespace updater::delta {
namespace {

std::string noise(std::size_t size, std::uint64_t seed) { return testing::noiseBytes(size, seed); }

std::vector<std::string> chunksOf(const Chunker& chunker, const std::string& content) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (const std::uint32_t length : chunker.lengths(content)) {
    out.push_back(content.substr(at, length));
    at += length;
  }
  return out;
}

// The cuts depend only on the bytes: these lengths were taken from a run
// of the Linux build, and the Windows build must give the same, or a
// release packed on one would not match an installation cut on the other.
TEST(Chunker, TheCutsAreTheSameOnEverySystem) {
  const Chunker chunker;
  const std::vector<std::uint32_t> lengths = chunker.lengths(noise(1 << 20, 0x6b616c646f));
  const std::vector<std::uint32_t> recorded = {130817, 75969, 32424, 80709, 147854, 100358, 76579,
                                                62444,  66759, 46696, 40602, 60392, 80798,  46175};
  EXPECT_EQ(lengths, recorded);
}

TEST(Chunker, EveryChunkIsWithinTheSizesAndTheirAverageNearTheSetting) {
  const ChunkSizes sizes = defaultChunkSizes();
  const Chunker chunker(sizes);
  const std::string content = noise(16 << 20, 42);
  const std::vector<std::uint32_t> lengths = chunker.lengths(content);
  ASSERT_GT(lengths.size(), 1u);
  EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), std::uint64_t{0}), content.size());
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
    EXPECT_GE(lengths[i], sizes.min) << i;
    EXPECT_LE(lengths[i], sizes.max) << i;
  }
  const double average = static_cast<double>(content.size()) / static_cast<double>(lengths.size());
  EXPECT_GT(average, sizes.average * 0.7);
  EXPECT_LT(average, sizes.average * 1.4);
  // Nothing to cut, and less than the least size: one chunk, or none.
  EXPECT_TRUE(chunker.lengths("").empty());
  EXPECT_EQ(chunker.lengths(std::string(100, 'x')), std::vector<std::uint32_t>{100});
  // Content without a cut point (all zeros) is cut at the largest size.
  const std::vector<std::uint32_t> flat = chunker.lengths(std::string(3 * sizes.max + 5, '\0'));
  EXPECT_EQ(flat, (std::vector<std::uint32_t>{sizes.max, sizes.max, sizes.max, 5}));
}

// What makes chunks worth their index: bytes inserted or removed early in a
// file change the chunks around the edit, and the cuts after it fall where
// they fell before, on the same content.
TEST(Chunker, AnEditEarlyInAFileChangesOnlyTheChunksAroundIt) {
  const Chunker chunker;
  const std::string original = noise(4 << 20, 7);
  const struct {
    const char* name;
    std::string edited;
  } cases[] = {
      {"bytes inserted", original.substr(0, 3000) + noise(100, 9) + original.substr(3000)},
      {"bytes removed", original.substr(0, 200000) + original.substr(200777)},
      {"bytes changed", original.substr(0, 500000) + noise(64, 11) + original.substr(500064)},
  };
  const std::vector<std::string> before = chunksOf(chunker, original);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> after = chunksOf(chunker, c.edited);
    std::map<std::string, int> known;
    for (const std::string& chunk : before) ++known[chunk];
    std::size_t fresh = 0;
    for (const std::string& chunk : after) fresh += known.count(chunk) == 0 ? 1 : 0;
    // The chunk that holds the edit, and at most one beside it.
    EXPECT_GE(fresh, 1u);
    EXPECT_LE(fresh, 2u) << "of " << after.size();
  }
}

TEST(ChunkSizes, OnlySizesThatMakeSense) {
  const struct {
    ChunkSizes sizes;
    bool valid;
  } cases[] = {
      {{16 * 1024, 64 * 1024, 256 * 1024}, true},
      {{4096, 4096, 4096}, true},
      {{64, 128, 16 << 20}, true},
      {{32, 64, 128}, false},                        // a least size below 64
      {{16 * 1024, 48 * 1024, 256 * 1024}, false},   // an average that is no power of two
      {{64 * 1024, 16 * 1024, 256 * 1024}, false},   // shrinking
      {{16 * 1024, 64 * 1024, 32 * 1024}, false},
      {{16 * 1024, 64 * 1024, (16 << 20) + 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validChunkSizes(c.sizes), c.valid) << c.sizes.min << "/" << c.sizes.average << "/" << c.sizes.max;
  }
}

}  // namespace
}  // namespace updater::delta
