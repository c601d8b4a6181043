#include "delta/plan.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "base/paths.h"
#include "crypto/file_digest.h"
#include "delta/chunked_archive.h"
#include "delta/worker_pool.h"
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
  // The files are read on a few threads, each into a slot of its own; what
  // they give is taken in the index's and the walk's order, so that the
  // plan does not depend on which thread ended first.
  std::vector<std::string> digests(index.entries.size());  // of the files of the same size
  struct Cut {
    std::string path;
    std::string name;  // relative, "/" between elements
    FileChunks chunks;
  };
  std::deque<Cut> cuts;  // the other files of the folder
  const Chunker chunker(index.sizes);
  // Declared last, so that no task outlives what it writes to.
  WorkerPool pool(settings.threads != 0 ? settings.threads : defaultThreads());

  // Whether each folder below the root is one, not a link or junction: a
  // file reached through a link lies outside the installation (a private
  // file, another program's folder) and is never read as part of it.
  std::map<std::string, bool> realFolders;
  const auto inRealFolders = [&](const std::string& relative) {
    for (std::size_t slash = relative.find(paths::kSeparator); slash != std::string::npos;
         slash = relative.find(paths::kSeparator, slash + 1)) {
      const std::string folder = relative.substr(0, slash);
      auto known = realFolders.find(folder);
      if (known == realFolders.end()) {
        auto info = fs.lstat(paths::join({root, folder}));
        known = realFolders.emplace(folder, info && info->isDirectory()).first;
      }
      if (!known->second) return false;
    }
    return true;
  };

  // A file at the same path with the same size and digest is the release's
  // file, and its chunks are the index's.
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const IndexEntry& e = index.entries[i];
    if (e.folder) continue;
    PlannedFile planned;
    planned.entry = i;
    const std::string relative = paths::clean(e.path);
    const std::string path = paths::join({root, relative});
    auto info = inRealFolders(relative) ? fs.lstat(path) : Expected<platform::FileInfo>(fail("under a link"));
    if (!info || info->kind != platform::EntryKind::File) {
      planned.state = FileState::New;
    } else {
      planned.state = FileState::Changed;
      if (info->size == e.size) {
        pool.post([&fs, path, &digest = digests[i]]() -> Status {
          auto file = fs.openRead(path);
          if (!file) return fail(file.error());
          auto whole = crypto::sha256FileDigest(*file);
          if (!whole) return fail(whole.error());
          digest = std::move(*whole);
          return {};
        });
      }
    }
    plan.files.push_back(std::move(planned));
  }
  if (auto hashed = pool.wait(); !hashed) return fail(hashed.error());
  for (PlannedFile& planned : plan.files) {
    const IndexEntry& e = index.entries[planned.entry];
    const std::string& digest = digests[planned.entry];
    if (digest.size() != e.sha256.size() || std::memcmp(digest.data(), e.sha256.data(), digest.size()) != 0) continue;
    planned.state = FileState::Unchanged;
    matched.insert(e.path);
    std::uint64_t offset = 0;
    for (const IndexChunk& c : e.chunks) {
      local.try_emplace(c.sha256, LocalChunk{e.path, offset});
      offset += c.length;
    }
  }

  // Every other file of the folder is cut the way the release was.
  if (auto info = fs.lstat(root); info && info->isDirectory()) {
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
          std::string named = relativeName(relative);
          if (!matched.contains(named)) cuts.push_back({path, std::move(named), {}});
          return platform::WalkStep::Continue;
        });
    if (!walked) return fail(walked.error());
  }
  for (Cut& cut : cuts) {
    pool.post([&fs, &chunker, &cut]() -> Status {
      auto file = fs.openRead(cut.path);
      if (!file) return fail(file.error());
      // Only the chunks serve: the file as a whole is not the release's.
      auto chunks = chunkFile(*file, chunker, false);
      if (!chunks) return fail(chunks.error());
      cut.chunks = std::move(*chunks);
      return {};
    });
  }
  if (auto read = pool.wait(); !read) return fail(read.error());
  for (const Cut& cut : cuts) {
    std::uint64_t offset = 0;
    for (std::size_t c = 0; c < cut.chunks.lengths.size(); ++c) {
      local.try_emplace(cut.chunks.digests[c], LocalChunk{cut.name, offset});
      offset += cut.chunks.lengths[c];
    }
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
