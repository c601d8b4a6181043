#include "delta/assemble.h"

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "base/paths.h"
#include "crypto/sha256.h"
#include "delta/worker_pool.h"
#include "platform/long_path.h"

namespace updater::delta {
namespace {

// Where a fetched chunk's content lies in the store.
struct Stored {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

using Store = std::unordered_map<Digest, Stored, DigestHash>;

Status checkDigest(std::string_view content, const Digest& want, std::string_view what) {
  auto hash = crypto::Sha256::create();
  if (!hash) return fail(hash.error());
  if (auto ok = hash->update(content); !ok) return ok;
  auto digest = hash->finish();
  if (!digest) return fail(digest.error());
  if (digest->size() != want.size() || std::memcmp(digest->data(), want.data(), want.size()) != 0) {
    return fail(Error(fmt::format("{}: its SHA-256 is not the index's", what)));
  }
  return {};
}

// Exactly `n` bytes from `offset`, or an error saying the file is shorter.
Status readExactly(platform::File& file, std::uint64_t offset, std::string& buffer, std::size_t n) {
  buffer.resize(n);
  std::size_t done = 0;
  while (done < n) {
    auto got = file.readAt(offset + done, buffer.data() + done, n - done);
    if (!got) return fail(got.error());
    if (*got == 0) return fail(Error(fmt::format("{}: shorter than {} bytes", file.path(), offset + n)));
    done += *got;
  }
  return {};
}

// The chunks of one request, split out of its bytes as they come; each is
// inflated, checked and written to its place in the store by the pool.
class RequestReader {
 public:
  RequestReader(const ByteRange& range, std::vector<const IndexChunk*> chunks, platform::File& store,
                const Store& stored, WorkerPool& pool)
      : range_(range), chunks_(std::move(chunks)), store_(store), stored_(stored), pool_(pool) {}

  Status take(std::string_view data) {
    // A chunk that failed its digest ends the download.
    if (pool_.failed()) return pool_.wait();
    if (data.size() > range_.length - received_) {
      return fail(Error(fmt::format("the server sent more than the {} bytes asked at {}", range_.length,
                                    range_.offset)));
    }
    while (!data.empty()) {
      const std::uint64_t position = range_.offset + received_;
      if (next_ >= chunks_.size()) {
        received_ += data.size();
        break;
      }
      const IndexChunk& chunk = *chunks_[next_];
      if (position < chunk.offset) {
        // The gap before the chunk: merged into the request, not needed.
        const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.offset - position, data.size()));
        received_ += skip;
        data.remove_prefix(skip);
        continue;
      }
      const std::size_t take = std::min<std::size_t>(chunk.compressedLength - pending_.size(), data.size());
      pending_.append(data.substr(0, take));
      received_ += take;
      data.remove_prefix(take);
      if (pending_.size() == chunk.compressedLength) {
        const std::uint64_t at = stored_.at(chunk.sha256).offset;
        pool_.post([&chunk, compressed = std::move(pending_), at, &store = store_]() -> Status {
          auto content = decodeChunk(chunk, compressed);
          if (!content) return fail(content.error());
          return store.writeAt(at, *content);
        });
        pending_ = {};
        ++next_;
        if (pool_.failed()) return pool_.wait();
      }
    }
    return {};
  }

  Status finish() const {
    if (received_ != range_.length) {
      return fail(Error(fmt::format("the server sent {} of the {} bytes asked at {}", received_, range_.length,
                                    range_.offset)));
    }
    return {};
  }

  std::uint64_t received() const { return received_; }

 private:
  const ByteRange range_;
  const std::vector<const IndexChunk*> chunks_;
  platform::File& store_;
  const Store& stored_;
  WorkerPool& pool_;
  std::size_t next_ = 0;
  std::uint64_t received_ = 0;
  std::string pending_;
};

// A file of the release written below the staging folder.
class FileWriter {
 public:
  static Expected<FileWriter> create(const std::string& path, std::uint32_t mode, platform::FileSystem& fs) {
    // Executable bits are taken over as the extraction takes them.
    std::uint32_t bits = 0666;
    if (mode != 0) bits |= mode & 0111;
    auto file = fs.create(path, bits);
    if (!file) return fail(file.error());
    auto hash = crypto::Sha256::create();
    if (!hash) return fail(hash.error());
    return FileWriter(std::move(*file), std::move(*hash));
  }

  Status write(std::string_view data) {
    if (auto ok = hash_.update(data); !ok) return ok;
    size_ += data.size();
    return file_.write(data);
  }

  Status finish(const IndexEntry& entry) {
    if (auto closed = file_.close(); !closed) return closed;
    if (size_ != entry.size) {
      return fail(Error(fmt::format("{}: {} bytes written, the index says {}", entry.path, size_, entry.size)));
    }
    auto digest = hash_.finish();
    if (!digest) return fail(digest.error());
    if (std::memcmp(digest->data(), entry.sha256.data(), entry.sha256.size()) != 0) {
      return fail(Error(fmt::format("{}: its SHA-256 is not the index's", entry.path)));
    }
    return {};
  }

 private:
  FileWriter(platform::File file, crypto::Sha256 hash) : file_(std::move(file)), hash_(std::move(hash)) {}
  platform::File file_;
  crypto::Sha256 hash_;
  std::uint64_t size_ = 0;
};

// The installed files that one file's chunks are read from, each opened
// once.
class LocalFiles {
 public:
  LocalFiles(std::string root, platform::FileSystem& fs) : root_(std::move(root)), fs_(fs) {}

  Expected<platform::File*> open(const std::string& relative) {
    if (auto found = open_.find(relative); found != open_.end()) return &found->second;
    // Only a few at a time: a release may have thousands of files.
    if (open_.size() >= 16) open_.clear();
    auto file = fs_.openRead(paths::join({root_, paths::clean(relative)}));
    if (!file) return fail(file.error());
    return &open_.emplace(relative, std::move(*file)).first->second;
  }

 private:
  std::string root_;
  platform::FileSystem& fs_;
  std::map<std::string, platform::File> open_;
};

// Writes one file of the release at `path` from its chunks.
Status writeFile(const IndexEntry& entry, const PlannedFile& file, const std::string& path,
                 const std::string& installed, platform::File& store, const Store& stored, platform::FileSystem& fs) {
  auto writer = FileWriter::create(path, entry.mode, fs);
  if (!writer) return fail(writer.error());
  LocalFiles local(installed, fs);
  std::string buffer;
  if (file.state == FileState::Unchanged) {
    // Copied whole: its SHA-256, checked as it is written, tells whether
    // it changed since the plan.
    auto opened = local.open(entry.path);
    if (!opened) return fail(Error::wrap("an installed file cannot be read", opened.error()));
    // No larger than the file: most are small, and each has a buffer.
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(entry.size + 1, 1 << 20)));
    for (std::uint64_t at = 0;;) {
      auto got = (*opened)->readAt(at, buffer.data(), buffer.size());
      if (!got) return fail(Error::wrap("an installed file cannot be read", got.error()));
      if (*got == 0) break;
      if (auto written = writer->write(std::string_view(buffer).substr(0, *got)); !written) return written;
      at += *got;
    }
    return writer->finish(entry);
  }
  for (std::size_t c = 0; c < entry.chunks.size(); ++c) {
    const IndexChunk& chunk = entry.chunks[c];
    if (c >= file.sources.size()) {
      return fail(Error(fmt::format("the plan has no source of chunk {} of {}", c, entry.path)));
    }
    const std::optional<LocalChunk>& source = file.sources[c];
    if (source) {
      auto opened = local.open(source->path);
      if (!opened) return fail(Error::wrap("an installed file cannot be read", opened.error()));
      if (auto read = readExactly(**opened, source->offset, buffer, chunk.length); !read) {
        return fail(Error::wrap("an installed file cannot be read", read.error()));
      }
      // Checked again: an installed file may have changed since the plan.
      if (auto same = checkDigest(buffer, chunk.sha256, fmt::format("{} at {}", source->path, source->offset)); !same) {
        return same;
      }
    } else {
      // Checked when it was fetched; the file's digest covers the read back.
      auto found = stored.find(chunk.sha256);
      if (found == stored.end()) {
        return fail(Error(fmt::format("the chunk at {} of the archive was not fetched", chunk.offset)));
      }
      if (auto read = readExactly(store, found->second.offset, buffer, found->second.length); !read) return read;
    }
    if (auto written = writer->write(buffer); !written) return written;
  }
  return writer->finish(entry);
}

}  // namespace

Status assembleRelease(const ChunkIndex& index, const UpdatePlan& plan, const std::string& installedDir,
                       const std::string& stagingDir, const std::string& chunkStore, const RangeSource& fetch,
                       const AssemblyProgress& progress, platform::FileSystem& fs, unsigned threads) {
  auto resolved = platform::resolvedPath(installedDir);
  if (!resolved) return fail(resolved.error());
  const std::string installed = longPath(*resolved);
  const std::string staging = longPath(stagingDir);

  // The fetched chunks by request: both lists are in the archive's order.
  std::vector<std::vector<const IndexChunk*>> byRequest(plan.requests.size());
  std::size_t request = 0;
  for (const IndexChunk& chunk : plan.fetched) {
    while (request < plan.requests.size() &&
           plan.requests[request].offset + plan.requests[request].length <= chunk.offset) {
      ++request;
    }
    if (request == plan.requests.size() || chunk.offset < plan.requests[request].offset ||
        chunk.offset + chunk.compressedLength > plan.requests[request].offset + plan.requests[request].length) {
      return fail(Error(fmt::format("the plan requests no range that holds the chunk at {}", chunk.offset)));
    }
    byRequest[request].push_back(&chunk);
  }
  // Each content's place in the store is known before a byte arrives, so
  // that the chunks are inflated and checked on several threads while the
  // download goes on, and written in whatever order they end.
  Store stored;
  std::uint64_t storeEnd = 0;
  for (const IndexChunk& chunk : plan.fetched) {
    if (stored.try_emplace(chunk.sha256, Stored{storeEnd, chunk.length}).second) storeEnd += chunk.length;
  }

  auto store = fs.create(longPath(chunkStore), 0600);
  if (!store) return fail(store.error());
  // Declared after what its tasks use, so that none outlives it.
  WorkerPool pool(threads != 0 ? threads : defaultThreads());
  std::uint64_t received = 0;
  for (std::size_t i = 0; i < plan.requests.size(); ++i) {
    RequestReader reader(plan.requests[i], byRequest[i], *store, stored, pool);
    const std::uint64_t before = received;
    auto fetched = fetch(plan.requests[i], [&](std::string_view data) -> Status {
      if (auto ok = reader.take(data); !ok) return ok;
      received = before + reader.received();
      if (progress) progress(received, plan.bytesToDownload);
      return {};
    });
    if (!fetched) {
      (void)pool.wait();
      return fetched;
    }
    if (auto whole = reader.finish(); !whole) {
      (void)pool.wait();
      return whole;
    }
  }
  if (auto decoded = pool.wait(); !decoded) return decoded;

  // The folders first, then the files, a few at a time.
  for (std::size_t f = 0, planned = 0; f < index.entries.size(); ++f) {
    const IndexEntry& entry = index.entries[f];
    const std::string path = paths::join({staging, paths::clean(entry.path)});
    if (entry.folder) {
      if (auto made = fs.createDirectories(path); !made) return made;
      continue;
    }
    if (planned >= plan.files.size() || plan.files[planned].entry != f) {
      return fail(Error(fmt::format("the plan has no file {}", entry.path)));
    }
    ++planned;
    if (auto made = fs.createDirectories(paths::dir(path)); !made) return made;
  }
  for (const PlannedFile& file : plan.files) {
    pool.post([&, &entry = index.entries[file.entry]]() -> Status {
      return writeFile(entry, file, paths::join({staging, paths::clean(entry.path)}), installed, *store, stored, fs);
    });
  }
  if (auto written = pool.wait(); !written) return written;
  return store->close();
}

}  // namespace updater::delta
