#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "delta/chunk_index.h"
#include "platform/file_system.h"

// What an update from an installed folder needs, given the new release's
// chunk index: which files are the same already, and for the others which
// chunks the folder holds somewhere (by content, so that a moved or renamed
// file serves too) and which byte ranges of the archive must be fetched.
namespace updater::delta {

struct PlanSettings {
  // Ranges of the archive this close are fetched by one request, gap and
  // all: fewer requests for a few bytes more.
  std::uint64_t mergeGap = 16 * 1024;
  // No request is made larger than this by merging (a single chunk may be).
  std::uint64_t largestRequest = 8 << 20;
  // The installed files are read on this many threads; 0 for the
  // processor's (at most four).
  unsigned threads = 0;
};

enum class FileState { Unchanged, Changed, New };

// Where a chunk is read from the installed folder.
struct LocalChunk {
  std::string path;  // relative to the installed folder, "/" between elements
  std::uint64_t offset = 0;
};

struct PlannedFile {
  std::size_t entry = 0;  // in the index
  FileState state = FileState::New;
  // For a file that is not unchanged, one a chunk: where the installed
  // folder holds it, or nothing when it is fetched (the chunk of the same
  // SHA-256 that the requests hold: a content is fetched once).
  std::vector<std::optional<LocalChunk>> sources;
};

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct UpdatePlan {
  std::vector<PlannedFile> files;  // the index's files, in its order
  std::vector<ByteRange> requests;  // in the archive's order
  // The chunks whose bytes the requests hold, each content once, in the
  // archive's order.
  std::vector<IndexChunk> fetched;
  std::size_t filesUnchanged = 0;
  std::size_t filesChanged = 0;
  std::size_t filesNew = 0;
  std::size_t chunksReused = 0;   // of the files that are not unchanged
  std::size_t chunksFetched = 0;  // each chunk once, however many files hold it
  std::uint64_t chunkBytes = 0;   // their bytes in the archive
  std::uint64_t bytesToDownload = 0;  // the requests', gaps included
  std::uint64_t archiveSize = 0;
};

// The plan of an update of `installedDir` (which may not exist: then every
// file is new) to the release that `index` describes. A file of the same
// path, size and SHA-256 is unchanged and is not cut into chunks; the other
// files of the folder (less what no backup holds: service folders and
// files, and the ".old" files that updates leave) are cut as the release
// was, and their chunks serve every chunk of the same SHA-256. Reads each
// file at most twice, through fixed buffers, a few files at a time.
Expected<UpdatePlan> planUpdate(const ChunkIndex& index, const std::string& installedDir,
                                const PlanSettings& settings = {},
                                platform::FileSystem& fs = platform::systemFileSystem());

}  // namespace updater::delta
