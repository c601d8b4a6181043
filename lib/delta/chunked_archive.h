#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "delta/chunk_index.h"
#include "delta/chunker.h"
#include "platform/file_system.h"
#include "zip/zip_writer.h"

// A release's archive whose files are cut into content-defined chunks, each
// compressed on its own, and the index of those chunks.
namespace updater::delta {

// A file's content-defined chunks as its bytes give them.
struct FileChunks {
  std::uint64_t size = 0;
  Digest sha256{};
  std::vector<std::uint32_t> lengths;
  std::vector<Digest> digests;  // one a chunk
};

// Reads `file` from its first byte to its end through a fixed buffer and
// cuts it: each chunk's length and SHA-256, and the file's SHA-256 unless
// `wholeDigest` is false (then `sha256` stays zero: one hash less a byte).
Expected<FileChunks> chunkFile(platform::File& file, const Chunker& chunker, bool wholeDigest = true);

// Writes `inputs` as the zip archive at `archive` (writeZip's rules), each
// file cut into chunks by `sizes`, and returns the archive's chunk index,
// with the size and SHA-256 of the archive as written.
Expected<ChunkIndex> writeChunkedArchive(const std::string& archive, std::vector<ZipInput> inputs,
                                         const ChunkSizes& sizes, const ZipWriteOptions& options = {},
                                         platform::FileSystem& fs = platform::systemFileSystem());

}  // namespace updater::delta
