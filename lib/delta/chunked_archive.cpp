/*
 * Builds a release's archive and its chunk index in one pass over the inputs and one over the
 * result. Each file with content is cut by `chunkFile`, whose lengths go to the zip writer as the
 * pieces to compress and whose digests are kept by entry name. Once the archive is written, it is
 * read back for its size and digest, and the writer's layout is joined with the kept digests to
 * form the index. Planning an update cuts installed files through the same `chunkFile`, so equal
 * content gives equal chunks on both sides.
 */
#include "delta/chunked_archive.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "crypto/sha256.h"

namespace updater::delta {
namespace {

constexpr std::size_t kReadSize = 1 << 20;

Expected<Digest> finish(crypto::Sha256& hash) {
  auto bytes = hash.finish();
  if (!bytes) return fail(bytes.error());
  Digest digest{};
  std::memcpy(digest.data(), bytes->data(), digest.size());
  return digest;
}

}  // namespace

Expected<FileChunks> chunkFile(platform::File& file, const Chunker& chunker, bool wholeDigest) {
  FileChunks out;
  auto whole = crypto::Sha256::create();
  if (!whole) return fail(whole.error());
  const std::size_t max = chunker.sizes().max;
  // Not zeroed: a plan cuts thousands of small files, and the bytes are
  // read before they are looked at.
  const std::size_t capacity = max + kReadSize;
  const auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t start = 0;  // the first byte not cut yet
  std::size_t held = 0;   // the bytes from there
  std::uint64_t readAt = 0;
  bool ended = false;
  for (;;) {
    // Refills only when less than a largest chunk is left, so more than `kReadSize` bytes are free
    // for the read. With a `max` of 262144 the buffer holds 1310720 bytes; with 200000 left over,
    // the read asks for 1110720. After short reads the old and new places of the rest can overlap,
    // hence memmove.
    if (!ended && held < max) {
      // The rest to the front, then as much as fits: each cut sees the
      // largest chunk's worth of bytes, or the file's end. Moved once a
      // read, not once a chunk.
      std::memmove(buffer.get(), buffer.get() + start, held);
      start = 0;
      // A short read is not the end, only a read of 0 bytes is. Stopping early would make `cut`
      // take the bytes at hand for the end of the content, and the cuts would depend on how the
      // reads fell.
      while (!ended && held < max) {
        auto got = file.readAt(readAt, buffer.get() + held, capacity - held);
        if (!got) return fail(got.error());
        if (*got == 0) ended = true;
        held += *got;
        readAt += *got;
      }
    }
    // Reached with nothing held only at the file's end; an empty file leaves here at once, with no
    // chunks. Otherwise `cut` returns at least 1, so the loop advances.
    if (held == 0) break;
    const std::string_view rest(buffer.get() + start, held);
    const std::size_t length = chunker.cut(rest);
    auto hash = crypto::Sha256::create();
    if (!hash) return fail(hash.error());
    if (auto fed = hash->update(rest.substr(0, length)); !fed) return fail(fed.error());
    if (wholeDigest) {
      if (auto fed = whole->update(rest.substr(0, length)); !fed) return fail(fed.error());
    }
    auto digest = finish(*hash);
    if (!digest) return fail(digest.error());
    out.lengths.push_back(static_cast<std::uint32_t>(length));
    out.digests.push_back(*digest);
    out.size += length;
    start += length;
    held -= length;
  }
  if (!wholeDigest) return out;
  auto digest = finish(*whole);
  if (!digest) return fail(digest.error());
  out.sha256 = *digest;
  return out;
}

Expected<ChunkIndex> writeChunkedArchive(const std::string& archive, std::vector<ZipInput> inputs,
                                         const ChunkSizes& sizes, const ZipWriteOptions& options,
                                         platform::FileSystem& fs) {
  if (!validChunkSizes(sizes)) return fail(Error("chunk sizes that do not make sense"));
  const Chunker chunker(sizes);
  std::map<std::string, FileChunks> chunked;
  for (ZipInput& input : inputs) {
    if (input.isFolder() || input.size == 0) continue;
    auto file = fs.openRead(input.path);
    if (!file) return fail(file.error());
    auto chunks = chunkFile(*file, chunker);
    if (!chunks) return fail(chunks.error());
    // The lengths must add up to the size the input was listed with, since they become its pieces.
    if (chunks->size != input.size) {
      return fail(Error(fmt::format("{} changed while it was being packed (its size was {} bytes)", input.path,
                                    input.size)));
    }
    // Copied before the next line moves `chunks` away.
    input.pieces = chunks->lengths;
    chunked.emplace(input.name, std::move(*chunks));
  }
  // Kept by name because `inputs` is moved into the writer below.
  std::map<std::string, bool> executable;
  for (const ZipInput& input : inputs) executable[input.name] = input.executable;

  auto layout = writeZipWithLayout(archive, std::move(inputs), options, fs);
  if (!layout) return fail(layout.error());
  // The index names its archive by the archive's size and digest, read back
  // from the disk as a client will download it.
  auto opened = fs.openRead(archive);
  if (!opened) return fail(opened.error());
  auto archiveHash = crypto::Sha256::create();
  if (!archiveHash) return fail(archiveHash.error());
  const auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  std::uint64_t archiveSize = 0;
  for (;;) {
    auto got = opened->read(buffer.get(), kReadSize);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (auto fed = archiveHash->update(std::string_view(buffer.get(), *got)); !fed) return fail(fed.error());
    archiveSize += *got;
  }
  auto archiveDigest = finish(*archiveHash);
  if (!archiveDigest) return fail(archiveDigest.error());

  ChunkIndex index;
  index.archiveSize = archiveSize;
  index.archiveSha256 = *archiveDigest;
  index.sizes = sizes;
  for (const WrittenEntry& written : *layout) {
    IndexEntry entry;
    const bool folder = !written.name.empty() && written.name.back() == '/';
    // The archive marks a folder by a trailing "/", which the index leaves out: "bin/" becomes
    // "bin".
    entry.path = folder ? written.name.substr(0, written.name.size() - 1) : written.name;
    entry.folder = folder;
    if (!folder) {
      entry.mode = executable[written.name] ? 0755 : 0644;
      const auto found = chunked.find(written.name);
      if (found != chunked.end()) {
        const FileChunks& chunks = found->second;
        entry.size = chunks.size;
        entry.sha256 = chunks.sha256;
        for (std::size_t i = 0; i < chunks.lengths.size(); ++i) {
          // Piece i holds chunk i, as the writer was given these lengths in this order; `at`
          // throws if there are fewer pieces.
          const WrittenPiece& piece = written.pieces.at(i);
          entry.chunks.push_back({chunks.lengths[i], chunks.digests[i], piece.offset, piece.compressedLength,
                                  piece.raw ? ChunkEncoding::Raw : ChunkEncoding::Deflated});
        }
      } else {
        // An empty file: the digest of nothing.
        auto hash = crypto::Sha256::create();
        if (!hash) return fail(hash.error());
        auto digest = finish(*hash);
        if (!digest) return fail(digest.error());
        // `planUpdate` compares digests even at size 0, so a digest left zero would make an
        // installed empty file count as changed.
        entry.sha256 = *digest;
      }
    }
    index.entries.push_back(std::move(entry));
  }
  return index;
}

}  // namespace updater::delta
