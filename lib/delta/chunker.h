#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Content-defined chunking: cut points chosen by a rolling hash of the bytes
// before them (a gear hash with normalized chunking, after FastCDC, ATC
// 2016), so that bytes inserted early in a file move only the cuts near
// them, and the same content is cut the same way wherever it stands. Pure
// code: the same bytes give the same cuts on every system.
namespace updater::delta {

struct ChunkSizes {
  std::uint32_t min = 16 * 1024;
  std::uint32_t average = 64 * 1024;
  std::uint32_t max = 256 * 1024;
};

// The sizes a release is cut with unless told otherwise (chosen by the
// benchmark of the delta download; see docs/delta-updates.md).
ChunkSizes defaultChunkSizes();

// Whether the sizes make sense: 64 <= min <= average <= max <= 16 MiB, the
// average a power of two.
bool validChunkSizes(const ChunkSizes& sizes);

class Chunker {
 public:
  explicit Chunker(const ChunkSizes& sizes = defaultChunkSizes());

  // The length of the first chunk of `data`, which holds at least
  // `sizes().max` bytes or else the rest of the content: at least `min`
  // bytes unless the content ends first, at most `max`.
  std::size_t cut(std::string_view data) const;

  // Every chunk length of a whole content in memory, for tests and small
  // files.
  std::vector<std::uint32_t> lengths(std::string_view content) const;

  const ChunkSizes& sizes() const { return sizes_; }

 private:
  ChunkSizes sizes_;
  std::uint64_t maskSmall_;  // before the average: harder to match
  std::uint64_t maskLarge_;  // after it: easier
};

}  // namespace updater::delta
