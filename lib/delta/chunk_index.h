#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "delta/chunker.h"

// The chunk index of a release ("KALDO-<version>.chunks" beside the
// archive): for every folder and file of the release, in the archive's
// order, what it holds and, for a file, its content-defined chunks with
// where their compressed bytes lie in the archive, each range inflating
// alone. An updater that has an older installation fetches only the ranges
// of the chunks it lacks.
//
// The file: a header of 64 bytes, then the body compressed with raw deflate.
//   "KALDOCHK"            8 bytes, the magic
//   format version        u16, little-endian; 2
//   reserved              u16, 0
//   compressed body size  u32
//   body size             u32, before compression
//   archive size          u64, the bytes of the archive it describes
//   archive SHA-256       32 bytes, the digest of that archive
//   reserved              u32, 0
// The archive's digest ties the index to one archive: an updater takes the
// index only for the archive whose digest the manifest gives.
// The body, every number an unsigned LEB128 varint:
//   chunk sizes           min, average, max
//   entry count
//   each entry            kind (a byte: 0 a file, 1 a folder), path length,
//                         path (UTF-8, "/" between elements, no trailing "/");
//                         a file then: Unix mode (0 for none), size, SHA-256
//                         (32 bytes), chunk count, and each chunk: length,
//                         SHA-256 (32 bytes), offset of its bytes in the
//                         archive, their length, and their encoding (a byte:
//                         0 deflate data that inflates alone with a raw
//                         inflate, compressed or in stored blocks where
//                         deflate did not make the chunk smaller; 1 the
//                         chunk itself, in an entry stored as it is)
namespace updater::delta {

using Digest = std::array<std::uint8_t, 32>;

// A digest's first bytes are hash enough: SHA-256 spreads them evenly.
struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

enum class ChunkEncoding : std::uint8_t { Deflated = 0, Raw = 1 };

struct IndexChunk {
  std::uint32_t length = 0;  // of its content
  Digest sha256{};
  std::uint64_t offset = 0;  // of its bytes in the archive
  std::uint32_t compressedLength = 0;
  ChunkEncoding encoding = ChunkEncoding::Deflated;
};

struct IndexEntry {
  std::string path;
  bool folder = false;
  std::uint32_t mode = 0;  // Unix permission bits of a file; 0 for none
  std::uint64_t size = 0;
  Digest sha256{};
  std::vector<IndexChunk> chunks;
};

struct ChunkIndex {
  std::uint64_t archiveSize = 0;
  Digest archiveSha256{};
  ChunkSizes sizes;
  std::vector<IndexEntry> entries;
};

// The most bytes of an index file, and of its body once inflated: a
// release of a million chunks fits.
inline constexpr std::size_t kIndexFileLimit = 16 << 20;
inline constexpr std::size_t kIndexBodyLimit = 64 << 20;

// The file's bytes.
std::string encodeChunkIndex(const ChunkIndex& index);
// The file's bytes around a body already encoded: the header and the
// compression. Tests and the fuzzer wrap bodies that the writer never makes.
std::string wrapChunkIndexBody(std::string_view body, std::uint64_t archiveSize, const Digest& archiveSha256);

// Reads an index from bytes that came from the network: refuses, with a
// message that says why, a format version other than this program's (those
// of version 1 name no archive digest), a file that is truncated or too
// large, a header or body that does not add up, counts and lengths beyond
// what the bytes can hold, chunk lengths that are not the file's size or
// beyond the chunk sizes, ranges outside the archive or overlapping one
// another, encodings whose lengths cannot be, and paths that the extraction
// would refuse (the same name twice, names that differ only in letter case,
// "..", names that Windows cannot hold).
Expected<ChunkIndex> decodeChunkIndex(std::string_view bytes);

// The content of a chunk from its bytes in the archive: inflated alone, or
// taken as they are, and refused unless it has the chunk's length and
// SHA-256.
Expected<std::string> decodeChunk(const IndexChunk& chunk, std::string_view bytes);

// "0a1b..." of a digest.
std::string hexOf(const Digest& digest);

}  // namespace updater::delta
