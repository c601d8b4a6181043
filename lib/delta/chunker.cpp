#include "delta/chunker.h"

#include <algorithm>
#include <array>
#include <bit>

namespace updater::delta {
namespace {

// 256 fixed pseudo-random values (SplitMix64 from a fixed seed): the cuts
// depend on them, so they never change once releases have been cut.
constexpr std::array<std::uint64_t, 256> makeGear() {
  std::array<std::uint64_t, 256> gear{};
  std::uint64_t state = 0x4b414c444f434443ull;  // "KALDOCDC"
  for (auto& value : gear) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    value = z ^ (z >> 31);
  }
  return gear;
}

constexpr std::array<std::uint64_t, 256> kGear = makeGear();

// `bits` one-bits spread over the upper 48 bits of a word, as FastCDC
// spreads its mask so that the hash's older bytes count too.
std::uint64_t spreadMask(int bits) {
  std::uint64_t mask = 0;
  for (int i = 0; i < bits; ++i) mask |= std::uint64_t{1} << (63 - (i * 48) / bits);
  return mask;
}

}  // namespace

ChunkSizes defaultChunkSizes() { return {}; }

bool validChunkSizes(const ChunkSizes& s) {
  return s.min >= 64 && s.min <= s.average && s.average <= s.max && s.max <= (16u << 20) &&
         std::has_single_bit(s.average);
}

Chunker::Chunker(const ChunkSizes& sizes) : sizes_(sizes) {
  // Normalized chunking, level 2: two bits more before the average, two
  // fewer after, which gathers the sizes near it.
  const int bits = std::countr_zero(sizes_.average);
  maskSmall_ = spreadMask(bits + 2);
  maskLarge_ = spreadMask(bits > 2 ? bits - 2 : 1);
}

std::size_t Chunker::cut(std::string_view data) const {
  const std::size_t n = std::min<std::size_t>(data.size(), sizes_.max);
  if (n <= sizes_.min) return n;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t normal = std::min<std::size_t>(n, sizes_.average);
  std::uint64_t hash = 0;
  std::size_t i = sizes_.min;
  for (; i < normal; ++i) {
    hash = (hash << 1) + kGear[bytes[i]];
    if ((hash & maskSmall_) == 0) return i + 1;
  }
  for (; i < n; ++i) {
    hash = (hash << 1) + kGear[bytes[i]];
    if ((hash & maskLarge_) == 0) return i + 1;
  }
  return n;
}

std::vector<std::uint32_t> Chunker::lengths(std::string_view content) const {
  std::vector<std::uint32_t> out;
  while (!content.empty()) {
    const std::size_t length = cut(content);
    out.push_back(static_cast<std::uint32_t>(length));
    content.remove_prefix(length);
  }
  return out;
}

}  // namespace updater::delta
