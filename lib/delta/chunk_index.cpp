/*
 * Writes and reads the chunk index, the list of a release's files with the place of each chunk in
 * the archive, and decodes single chunks. An index is a fixed 64-byte header followed by a raw
 * deflate body. encodeChunkIndex builds the body and wrapChunkIndexBody puts the header before it;
 * decodeChunkIndex goes the other way, checking the header, inflating the body and having Reader
 * and readEntry take it apart field by field. Both directions must keep the same field order. A
 * decoded index has had its sizes, paths and archive ranges checked, so later code can compute
 * with them.
 */
#include "delta/chunk_index.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/utf8.h"
#include "crypto/sha256.h"
#include "zip/unzip.h"

namespace updater::delta {
namespace {

constexpr std::string_view kMagic = "KALDOCHK";
// Any change to the header or to the body's field order needs a new number, as the reader accepts
// this one only.
constexpr std::uint16_t kVersion = 2;
// The magic and the version: what an index of any version begins with.
constexpr std::size_t kVersionEnd = 10;
// Magic 8, version 2, zero 2, compressed size 4, body size 4, archive size 8, archive SHA-256 32,
// zero 4: 64 bytes, the numbers little-endian.
constexpr std::size_t kHeaderSize = 64;
// 8 + 2 + 2 + 4 + 4 + 8, the fields before the digest.
constexpr std::size_t kArchiveDigestAt = 28;
constexpr std::uint8_t kKindFile = 0;
constexpr std::uint8_t kKindFolder = 1;
// The fewest bytes an entry and a chunk take in the body: what bounds
// their counts before anything is allocated for them.
constexpr std::size_t kLeastEntryBytes = 3;
// One byte at least for the length, 32 of SHA-256, one each for offset, compressed length and
// encoding: 36.
constexpr std::size_t kLeastChunkBytes = 1 + 32 + 1 + 1 + 1;
// Deflate's stored blocks hold at most 65535 bytes each, behind up to 5 bytes of block header and
// lengths.
constexpr std::size_t kStoredBlock = 65535;
constexpr std::size_t kStoredBlockHeader = 5;

// Seven bits a byte, the lowest first, with the high bit set on every byte but the last: 300
// becomes 0xac 0x02, and 0 is a single zero byte.
void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void putLittle(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The inverse of putLittle: goes from the last byte down, so the bytes 02 01 give 0x0102. It does
// not check the length; callers make sure that at + count lies within bytes.
std::uint64_t little(std::string_view bytes, std::size_t at, int count) {
  std::uint64_t v = 0;
  // The cast to an unsigned byte keeps one of 0x80 or more from being sign-extended over the bits
  // already read.
  for (int i = count - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

Error refused(std::string_view why) { return Error(fmt::format("chunk index refused: {}", why)); }

// The body's bytes, read front to back; every read checks what is left.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  std::size_t left() const { return rest_.size(); }

  // Reads what putVarint wrote: 0xac 0x02 gives 44 | 2 << 7 = 300. `max` is inclusive; callers
  // that narrow the result or allocate by it pass the bound that makes this possible without a
  // further check.
  Expected<std::uint64_t> varint(std::string_view what, std::uint64_t max) {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) return fail(refused(fmt::format("the body ends inside {}", what)));
      const auto byte = static_cast<std::uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      // The tenth byte may add one bit only.
      if (shift == 63 && byte > 1) return fail(refused(fmt::format("{} does not fit in 64 bits", what)));
      v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        if (v > max) return fail(refused(fmt::format("{} is {}, more than {}", what, v, max)));
        return v;
      }
    }
    return fail(refused(fmt::format("{} does not fit in 64 bits", what)));
  }

  Expected<std::uint8_t> byte(std::string_view what) {
    if (rest_.empty()) return fail(refused(fmt::format("the body ends inside {}", what)));
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // The result is a view into the body, not a copy, so whoever keeps it beyond the body must copy
  // it, as readEntry does with the path.
  Expected<std::string_view> bytes(std::size_t n, std::string_view what) {
    if (rest_.size() < n) return fail(refused(fmt::format("the body ends inside {}", what)));
    const std::string_view taken = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return taken;
  }

  Status digest(Digest& into, std::string_view what) {
    auto taken = bytes(into.size(), what);
    if (!taken) return fail(taken.error());
    std::memcpy(into.data(), taken->data(), into.size());
    return {};
  }

 private:
  // What is not read yet. The string behind it must outlive the Reader.
  std::string_view rest_;
};

// A path as the archive's name of the entry: what the extraction takes
// inside the staging folder, elements separated by "/".
Status checkPath(std::string_view path) {
  if (path.empty()) return fail(refused("an entry without a path"));
  if (!utf8::isValid(path)) return fail(refused("a path that is not UTF-8"));
  std::string_view rest = path;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    // An empty element covers a leading, a trailing and a doubled slash: "/a", "a/" and "a//b" are
    // all refused. A backslash is refused because Windows would take it as another separator.
    if (element.empty() || element == "." || element == ".." || element.find('\\') != std::string_view::npos) {
      return fail(refused(fmt::format("the path {} is not a plain relative path", goQuote(path))));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (zipNameIsRefused(path)) {
    return fail(refused(fmt::format("the path {} names what Windows cannot hold", goQuote(path))));
  }
  return {};
}

// The length of `length` bytes put into stored blocks, the worst that deflate needs: 100 bytes
// take 105, and 65536 take two blocks, so 65546. Even empty content needs one block.
std::uint64_t storedLength(std::uint64_t length) {
  const std::uint64_t blocks = std::max<std::uint64_t>(1, (length + kStoredBlock - 1) / kStoredBlock);
  return length + blocks * kStoredBlockHeader;
}

Status checkChunk(const IndexChunk& c, const ChunkSizes& sizes, std::uint64_t archiveSize, std::string_view path) {
  if (c.length == 0 || c.length > sizes.max) {
    return fail(refused(fmt::format("a chunk of {} holds {} bytes, beyond 1 to {}", goQuote(path), c.length,
                                    sizes.max)));
  }
  // Deflate data is never longer than the chunk in stored blocks; a raw
  // chunk is the chunk.
  const bool lengthFits = c.encoding == ChunkEncoding::Raw
                              ? c.compressedLength == c.length
                              : c.compressedLength > 0 && c.compressedLength <= storedLength(c.length);
  if (!lengthFits) {
    return fail(refused(fmt::format("a chunk of {} takes {} bytes in the archive for {} of content",
                                    goQuote(path), c.compressedLength, c.length)));
  }
  // Subtracts instead of adding, since offset + compressedLength could wrap around in 64 bits. It
  // also lets decodeChunkIndex add the two when it looks for overlaps.
  if (c.offset > archiveSize || c.compressedLength > archiveSize - c.offset) {
    return fail(refused(fmt::format("a chunk of {} lies beyond the archive's {} bytes", goQuote(path),
                                    archiveSize)));
  }
  return {};
}

// Reads one entry in the order encodeChunkIndex writes it and checks each field as it comes. From
// `index` it uses the chunk sizes and the archive's size, which must be set before the first call.
Expected<IndexEntry> readEntry(Reader& in, const ChunkIndex& index) {
  IndexEntry e;
  auto kind = in.byte("an entry's kind");
  if (!kind) return fail(kind.error());
  if (*kind != kKindFile && *kind != kKindFolder) return fail(refused(fmt::format("an entry of kind {}", *kind)));
  e.folder = *kind == kKindFolder;
  auto pathLength = in.varint("a path's length", 0xffff);
  if (!pathLength) return fail(pathLength.error());
  auto path = in.bytes(static_cast<std::size_t>(*pathLength), "a path");
  if (!path) return fail(path.error());
  e.path = std::string(*path);
  if (auto checked = checkPath(e.path); !checked) return fail(checked.error());
  // A folder has nothing after its path; its mode, size and chunks keep their defaults.
  if (e.folder) return e;

  auto mode = in.varint("a mode", 07777);
  if (!mode) return fail(mode.error());
  e.mode = static_cast<std::uint32_t>(*mode);
  auto size = in.varint("a size", UINT64_MAX);
  if (!size) return fail(size.error());
  e.size = *size;
  if (auto read = in.digest(e.sha256, "a file's SHA-256"); !read) return fail(read.error());
  // Bounded by what the remaining bytes could hold, so that a made-up count cannot make reserve
  // ask for huge memory: with 360 bytes left, at most 10 chunks.
  auto count = in.varint("a chunk count", in.left() / kLeastChunkBytes);
  if (!count) return fail(count.error());
  e.chunks.reserve(static_cast<std::size_t>(*count));
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    IndexChunk c;
    auto length = in.varint("a chunk's length", UINT32_MAX);
    if (!length) return fail(length.error());
    c.length = static_cast<std::uint32_t>(*length);
    if (auto read = in.digest(c.sha256, "a chunk's SHA-256"); !read) return fail(read.error());
    auto offset = in.varint("a chunk's offset", UINT64_MAX);
    if (!offset) return fail(offset.error());
    c.offset = *offset;
    auto compressed = in.varint("a chunk's length in the archive", UINT32_MAX);
    if (!compressed) return fail(compressed.error());
    c.compressedLength = static_cast<std::uint32_t>(*compressed);
    auto encoding = in.byte("a chunk's encoding");
    if (!encoding) return fail(encoding.error());
    // Has to precede the cast, as 0 and 1 are the only values taken for a ChunkEncoding.
    if (*encoding > 1) return fail(refused(fmt::format("a chunk's encoding {}", *encoding)));
    c.encoding = static_cast<ChunkEncoding>(*encoding);
    if (auto checked = checkChunk(c, index.sizes, index.archiveSize, e.path); !checked) return fail(checked.error());
    total += c.length;
    e.chunks.push_back(c);
  }
  // Ties the file's size to its chunks, so writing them one after another gives exactly that many
  // bytes. An empty file has size 0 and no chunks.
  if (total != e.size) {
    return fail(refused(fmt::format("the chunks of {} hold {} bytes, the file {}", goQuote(e.path), total, e.size)));
  }
  return e;
}

Expected<std::string> inflateBody(std::string_view compressed, std::size_t size) {
  std::string body(size, '\0');
  z_stream zs{};
  // Negative window bits mean raw deflate, without the zlib header and checksum.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail(Error("chunk index: cannot start inflating"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  zs.next_out = reinterpret_cast<Bytef*>(body.data());
  zs.avail_out = static_cast<uInt>(body.size());
  const int rc = inflate(&zs, Z_FINISH);
  // The stream must end by itself, with no input left over and the buffer exactly full; a body
  // shorter or longer than the header says fails one of the three.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0 && zs.avail_out == 0;
  inflateEnd(&zs);
  if (!whole) return fail(refused("its body does not inflate to the size its header gives"));
  return body;
}

}  // namespace

// Gives the chunk's content only if its length and SHA-256 are the index's. It works on its
// arguments and locals alone, as assembleRelease runs it on several pool threads at once.
Expected<std::string> decodeChunk(const IndexChunk& chunk, std::string_view bytes) {
  if (bytes.size() != chunk.compressedLength) {
    return fail(Error(fmt::format("chunk: {} bytes where {} were expected", bytes.size(), chunk.compressedLength)));
  }
  std::string content;
  if (chunk.encoding == ChunkEncoding::Raw) {
    content = std::string(bytes);
  } else {
    // One byte more than the chunk holds tells a chunk that inflates to more.
    content.assign(static_cast<std::size_t>(chunk.length) + 1, '\0');
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail(Error("chunk: cannot start inflating"));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(content.data());
    zs.avail_out = static_cast<uInt>(content.size());
    // A chunk may be a piece from the middle of a deflate stream and so have no final block:
    // running out of input with Z_OK is then as good as Z_STREAM_END. Z_BUF_ERROR says only that
    // no more progress was possible; the checks of input and length that follow decide.
    const int rc = inflate(&zs, Z_SYNC_FLUSH);
    const std::size_t made = content.size() - zs.avail_out;
    const bool consumed = zs.avail_in == 0;
    inflateEnd(&zs);
    if ((rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) || !consumed) {
      // A chunk that refers back to data before its own start ends up here, as inflating begins
      // with an empty window.
      return fail(Error(fmt::format("chunk at {}: its bytes do not inflate alone", chunk.offset)));
    }
    content.resize(made);
  }
  // For a chunk of 1000 bytes the buffer has 1001, so content that runs over shows up as 1001 and
  // is refused.
  if (content.size() != chunk.length) {
    return fail(Error(fmt::format("chunk at {}: {} bytes of content, the index says {}", chunk.offset, content.size(),
                                  chunk.length)));
  }
  auto hash = crypto::Sha256::create();
  if (!hash) return fail(hash.error());
  if (auto fed = hash->update(content); !fed) return fail(fed.error());
  auto digest = hash->finish();
  if (!digest) return fail(digest.error());
  if (std::memcmp(digest->data(), chunk.sha256.data(), chunk.sha256.size()) != 0) {
    return fail(Error(fmt::format("chunk at {}: its SHA-256 is not the index's", chunk.offset)));
  }
  return content;
}

std::string hexOf(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : digest) {
    // The high half first: 0x3f gives "3f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Takes the body as finished bytes and does not look inside. It is compressed before the header is
// written because the header holds the compressed size.
std::string wrapChunkIndexBody(std::string_view body, std::uint64_t archiveSize, const Digest& archiveSha256) {
  std::string compressed(compressBound(static_cast<uLong>(body.size())) + 64, '\0');
  z_stream zs{};
  (void)deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  zs.next_out = reinterpret_cast<Bytef*>(compressed.data());
  zs.avail_out = static_cast<uInt>(compressed.size());
  (void)deflate(&zs, Z_FINISH);
  compressed.resize(compressed.size() - zs.avail_out);
  deflateEnd(&zs);

  // The order and widths here are what decodeChunkIndex reads by fixed offsets: version at 8,
  // sizes at 12 and 16, archive size at 20, digest at 28.
  std::string out(kMagic);
  putLittle(out, kVersion, 2);
  putLittle(out, 0, 2);
  putLittle(out, compressed.size(), 4);
  putLittle(out, body.size(), 4);
  putLittle(out, archiveSize, 8);
  out.append(reinterpret_cast<const char*>(archiveSha256.data()), archiveSha256.size());
  putLittle(out, 0, 4);
  return out + compressed;
}

// Writes the fields without checking them; an index that breaks a rule is refused only when
// decodeChunkIndex reads it. A field added here needs its counterpart there or in readEntry, at
// the same place.
std::string encodeChunkIndex(const ChunkIndex& index) {
  std::string body;
  putVarint(body, index.sizes.min);
  putVarint(body, index.sizes.average);
  putVarint(body, index.sizes.max);
  putVarint(body, index.entries.size());
  for (const IndexEntry& e : index.entries) {
    body.push_back(static_cast<char>(e.folder ? kKindFolder : kKindFile));
    putVarint(body, e.path.size());
    body.append(e.path);
    if (e.folder) continue;
    putVarint(body, e.mode);
    putVarint(body, e.size);
    body.append(reinterpret_cast<const char*>(e.sha256.data()), e.sha256.size());
    putVarint(body, e.chunks.size());
    for (const IndexChunk& c : e.chunks) {
      putVarint(body, c.length);
      body.append(reinterpret_cast<const char*>(c.sha256.data()), c.sha256.size());
      putVarint(body, c.offset);
      putVarint(body, c.compressedLength);
      body.push_back(static_cast<char>(c.encoding));
    }
  }
  return wrapChunkIndexBody(body, index.archiveSize, index.archiveSha256);
}

// Goes from cheap checks to costly ones: the file's size, version and header, then the body's
// stated size before memory is taken for it, then each entry, and last the rules that hold between
// entries. The first failure ends it, so no partly read index is returned.
Expected<ChunkIndex> decodeChunkIndex(std::string_view bytes) {
  if (bytes.size() > kIndexFileLimit) {
    return fail(refused(fmt::format("it has {} bytes, more than {}", bytes.size(), kIndexFileLimit)));
  }
  // The version before the rest of the header: the header's size is the
  // version's.
  if (bytes.size() < kVersionEnd) return fail(refused("it is shorter than its header"));
  if (bytes.substr(0, kMagic.size()) != kMagic) return fail(refused("it does not begin with KALDOCHK"));
  const auto version = little(bytes, 8, 2);
  if (version != kVersion) {
    return fail(refused(fmt::format("its format version is {}, this program reads {}", version, kVersion)));
  }
  if (bytes.size() < kHeaderSize) return fail(refused("it is shorter than its header"));
  const auto compressedSize = little(bytes, 12, 4);
  const auto bodySize = little(bytes, 16, 4);
  ChunkIndex index;
  index.archiveSize = little(bytes, 20, 8);
  std::memcpy(index.archiveSha256.data(), bytes.data() + kArchiveDigestAt, index.archiveSha256.size());
  // The length check above keeps this subtraction from wrapping. Both cut-off files and files with
  // bytes after the body fail here.
  if (compressedSize != bytes.size() - kHeaderSize) {
    return fail(refused(fmt::format("its header gives {} bytes of body, the file has {}", compressedSize,
                                    bytes.size() - kHeaderSize)));
  }
  if (bodySize > kIndexBodyLimit) {
    return fail(refused(fmt::format("its body would inflate to {} bytes, more than {}", bodySize, kIndexBodyLimit)));
  }
  auto body = inflateBody(bytes.substr(kHeaderSize), static_cast<std::size_t>(bodySize));
  if (!body) return fail(body.error());

  Reader in(*body);
  auto min = in.varint("the least chunk size", UINT32_MAX);
  if (!min) return fail(min.error());
  auto average = in.varint("the average chunk size", UINT32_MAX);
  if (!average) return fail(average.error());
  auto max = in.varint("the largest chunk size", UINT32_MAX);
  if (!max) return fail(max.error());
  index.sizes = {static_cast<std::uint32_t>(*min), static_cast<std::uint32_t>(*average),
                 static_cast<std::uint32_t>(*max)};
  // Before the entries, because checkChunk measures every chunk against sizes.max.
  if (!validChunkSizes(index.sizes)) return fail(refused("its chunk sizes do not make sense"));
  // The same bound as for chunks, with three bytes for the smallest entry (kind, path length, a
  // path of one byte): 90 bytes left allow 30 entries.
  auto count = in.varint("the entry count", in.left() / kLeastEntryBytes);
  if (!count) return fail(count.error());
  index.entries.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto entry = readEntry(in, index);
    if (!entry) return fail(entry.error());
    index.entries.push_back(std::move(*entry));
  }
  if (in.left() != 0) return fail(refused(fmt::format("{} bytes follow its last entry", in.left())));

  // The same name twice, or twice up to letter case, is one file on Windows.
  std::vector<std::string> paths;
  paths.reserve(index.entries.size());
  for (const IndexEntry& e : index.entries) paths.push_back(e.path);
  // A sorted copy brings equal paths side by side for adjacent_find, while `paths` keeps the
  // index's order.
  std::vector<std::string> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  if (auto twice = std::adjacent_find(sorted.begin(), sorted.end()); twice != sorted.end()) {
    return fail(refused(fmt::format("the path {} stands twice", goQuote(*twice))));
  }
  if (auto conflict = findCaseConflict(paths)) {
    return fail(refused(fmt::format("the paths {} and {} differ only in letter case", goQuote(conflict->first),
                                    goQuote(conflict->second))));
  }
  // No byte of the archive belongs to two chunks.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const IndexEntry& e : index.entries) {
    // The end is exclusive, and checkChunk has kept it within the archive's size, so the sum does
    // not overflow.
    for (const IndexChunk& c : e.chunks) ranges.emplace_back(c.offset, c.offset + c.compressedLength);
  }
  std::sort(ranges.begin(), ranges.end());
  // Sorted by start, neighbours are enough: if any two ranges overlap, some adjacent pair does. 0
  // to 10 and 10 to 20 only touch and pass; 0 to 10 and 9 to 20 are refused at byte 9.
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) {
      return fail(refused(fmt::format("two chunks overlap at byte {} of the archive", ranges[i].first)));
    }
  }
  return index;
}

}  // namespace updater::delta
