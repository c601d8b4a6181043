#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "delta/chunk_index.h"
#include "delta/plan.h"
#include "platform/file_system.h"

// A release's files built from an update plan: the chunks the installed
// folder holds and those fetched from the archive, each checked against its
// digest before a byte of it is written, and each file against its own.
namespace updater::delta {

// Hands `range` of the archive to `onData`, in order, in pieces; an error of
// onData ends the fetch and comes back unchanged.
using RangeSource =
    std::function<Status(const ByteRange& range, const std::function<Status(std::string_view)>& onData)>;
// The archive's bytes received so far, of the plan's total.
using AssemblyProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Fetches the plan's requests through `fetch`, inflates and checks each
// chunk they hold and keeps its content in `chunkStore` (a file of its own
// in the caller's private folder), then writes every file and folder of the
// release below `stagingDir`: an unchanged file copied from
// `installedDir`, the others chunk by chunk from the installed files or the
// store. Every chunk read from an installed file is checked against its
// digest again (the application may have changed the file since the plan),
// and every file written, an unchanged one too, against the index's size
// and SHA-256. A range that brings more or fewer bytes than asked, a chunk
// that fails its digest, a local file that cannot be read or has changed:
// each ends the assembly with its cause, and what was written below
// `stagingDir` is the caller's to remove. The chunks are inflated and the
// files written on `threads` threads (0: the processor's, at most four);
// `fetch` and `progress` are called on the caller's thread only.
Status assembleRelease(const ChunkIndex& index, const UpdatePlan& plan, const std::string& installedDir,
                       const std::string& stagingDir, const std::string& chunkStore, const RangeSource& fetch,
                       const AssemblyProgress& progress, platform::FileSystem& fs = platform::systemFileSystem(),
                       unsigned threads = 0);

}  // namespace updater::delta
