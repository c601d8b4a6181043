#include "delta/plan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "base/paths.h"
#include "crypto/file_digest.h"
#include "delta/chunked_archive.h"
#include "engine/copy_tree.h"
#include "platform/long_path.h"
#include "platform/tree_walk.h"
#include "platform/unicode.h"

namespace updater::delta {
namespace {

// What no backup holds (the user's and the machine's) is no source of a
// release's chunks, nor are the files that updates moved aside.
bool isLeftOut(std::string_view name) {
  return isServiceFileName(name) || platform::toLower(paths::ext(name)) == ".old";
}

std::string relativeName(std::string relative) {
  std::replace(relative.begin(), relative.end(), paths::kSeparator, '/');
  return relative;
}

}  // namespace

Expected<UpdatePlan> planUpdate(const ChunkIndex& index, const std::string& installedDir,
                                const PlanSettings& settings, platform::FileSystem& fs) {
  UpdatePlan plan;
  plan.archiveSize = index.archiveSize;
  // The folder may be reached through a link or junction, which the walk
  // below would not enter; those inside it are not followed, as the
  // updater's copies do not follow them.
  auto resolved = platform::resolvedPath(installedDir);
  if (!resolved) return fail(resolved.error());
  const std::string root = longPath(*resolved);
  std::unordered_map<Digest, LocalChunk, DigestHash> local;
  // The installed files whose content is the release's: not cut again.
  std::set<std::string> matched;

  // A file at the same path with the same size and digest is the release's
  // file, and its chunks are the index's.
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const IndexEntry& e = index.entries[i];
    if (e.folder) continue;
    PlannedFile planned;
    planned.entry = i;
    const std::string path = paths::join({root, paths::clean(e.path)});
    auto info = fs.lstat(path);
    if (!info || info->kind != platform::EntryKind::File) {
      planned.state = FileState::New;
    } else {
      planned.state = FileState::Changed;
      if (info->size == e.size) {
        auto file = fs.openRead(path);
        if (!file) return fail(file.error());
        auto digest = crypto::sha256FileDigest(*file);
        if (!digest) return fail(digest.error());
        if (std::memcmp(digest->data(), e.sha256.data(), e.sha256.size()) == 0) {
          planned.state = FileState::Unchanged;
          matched.insert(e.path);
          std::uint64_t offset = 0;
          for (const IndexChunk& c : e.chunks) {
            local.try_emplace(c.sha256, LocalChunk{e.path, offset});
            offset += c.length;
          }
        }
      }
    }
    plan.files.push_back(std::move(planned));
  }

  // Every other file of the folder is cut the way the release was.
  if (auto info = fs.lstat(root); info && info->isDirectory()) {
    const Chunker chunker(index.sizes);
    auto walked = walkRelative(
        fs, root,
        [&](const std::string& path, const std::string& relative,
            const platform::FileInfo& entry) -> Expected<platform::WalkStep> {
          const std::string name = paths::base(path);
          if (entry.isDirectory()) {
            return relative != "." && isServiceDirectoryName(name) ? platform::WalkStep::SkipDirectory
                                                               : platform::WalkStep::Continue;
          }
          if (entry.kind != platform::EntryKind::File || isLeftOut(name)) return platform::WalkStep::Continue;
          const std::string named = relativeName(relative);
          if (matched.contains(named)) return platform::WalkStep::Continue;
          auto file = fs.openRead(path);
          if (!file) return fail(file.error());
          auto chunks = chunkFile(*file, chunker);
          if (!chunks) return fail(chunks.error());
          std::uint64_t offset = 0;
          for (std::size_t c = 0; c < chunks->lengths.size(); ++c) {
            local.try_emplace(chunks->digests[c], LocalChunk{named, offset});
            offset += chunks->lengths[c];
          }
          return platform::WalkStep::Continue;
        });
    if (!walked) return fail(walked.error());
  }

  // Each chunk of the files that are not the release's yet: from the folder
  // where it holds one, else from the archive, once by its content however
  // many files hold it.
  std::map<std::uint64_t, IndexChunk> fetched;  // by offset
  std::unordered_map<Digest, std::uint64_t, DigestHash> fetchedContent;
  for (PlannedFile& planned : plan.files) {
    switch (planned.state) {
      case FileState::Unchanged:
        ++plan.filesUnchanged;
        continue;
      case FileState::Changed:
        ++plan.filesChanged;
        break;
      case FileState::New:
        ++plan.filesNew;
        break;
    }
    for (const IndexChunk& c : index.entries[planned.entry].chunks) {
      if (auto found = local.find(c.sha256); found != local.end()) {
        planned.sources.emplace_back(found->second);
        ++plan.chunksReused;
      } else {
        planned.sources.emplace_back(std::nullopt);
        if (fetchedContent.try_emplace(c.sha256, c.offset).second) fetched.emplace(c.offset, c);
      }
    }
  }
  plan.chunksFetched = fetched.size();
  for (const auto& [offset, chunk] : fetched) {
    const std::uint64_t length = chunk.compressedLength;
    plan.fetched.push_back(chunk);
    plan.chunkBytes += length;
    if (!plan.requests.empty()) {
      ByteRange& last = plan.requests.back();
      const std::uint64_t end = last.offset + last.length;
      if (offset - end <= settings.mergeGap && offset + length - last.offset <= settings.largestRequest) {
        last.length = offset + length - last.offset;
        continue;
      }
    }
    plan.requests.push_back({offset, length});
  }
  for (const ByteRange& r : plan.requests) plan.bytesToDownload += r.length;
  return plan;
}

}  // namespace updater::delta
