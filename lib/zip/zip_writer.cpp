#include "zip/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/paths.h"
#include "platform/long_path.h"
#include "platform/tree_walk.h"

namespace updater {
namespace {

// Files are compressed in pieces of this size, each on its own; the piece
// size alone decides where the pieces of a file begin, so the archive does
// not depend on the number of threads.
constexpr std::size_t kPiece = 1 << 20;
// Deflate's window: a piece starts with the end of the one before as its
// dictionary, so that it compresses as well as it would in one stream.
constexpr std::size_t kWindow = 32 * 1024;
// Small writes gather here before they go to the file.
constexpr std::size_t kOutputBuffer = 1 << 20;
constexpr std::size_t kCopyBuffer = 1 << 20;

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint64_t kMax32 = 0xffffffff;
constexpr std::uint64_t kMax16 = 0xffff;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
// Made on Unix (the modes below are Unix modes), by version 3.0 of the format.
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 30;
constexpr std::uint16_t kVersionStored = 10;
constexpr std::uint16_t kVersionDeflateOrFolder = 20;
constexpr std::uint16_t kVersionZip64 = 45;
// 1980-01-01 00:00:00, the first time MS-DOS can say.
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr std::uint32_t kModeFolder = 040755;
constexpr std::uint32_t kModeProgram = 0100755;
constexpr std::uint32_t kModeFile = 0100644;
constexpr std::uint32_t kMsDosDirectory = 0x10;

void put16(std::string& out, std::uint64_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xffff);
  put16(out, (v >> 16) & 0xffff);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, v & kMax32);
  put32(out, v >> 32);
}

// The deflate option bits of the flags, as other writers set them for the
// level.
std::uint16_t levelFlags(int level) {
  if (level >= 8) return 0x0002;
  if (level == 2) return 0x0004;
  if (level == 1) return 0x0006;
  return 0;
}

// What the headers of an entry say.
struct EntryHead {
  std::string_view name;
  std::uint16_t method = kMethodStored;
  std::uint16_t flags = kFlagUtf8;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t headerAt = 0;
  std::uint32_t mode = kModeFile;
  // The sizes in a Zip64 field (the local header's as well), and the
  // offset in the central one.
  bool zip64Sizes = false;
  bool zip64Offset = false;

  std::uint16_t versionNeeded() const {
    if (zip64Sizes || zip64Offset) return kVersionZip64;
    if (method == kMethodDeflate || (mode & 0170000) == 040000) return kVersionDeflateOrFolder;
    return kVersionStored;
  }
};

std::string localHeader(const EntryHead& e) {
  std::string h;
  put32(h, kLocalSignature);
  put16(h, e.versionNeeded());
  put16(h, e.flags);
  put16(h, e.method);
  put16(h, kDosTime);
  put16(h, kDosDate);
  put32(h, e.crc);
  put32(h, e.zip64Sizes ? kMax32 : e.compressed);
  put32(h, e.zip64Sizes ? kMax32 : e.size);
  put16(h, e.name.size());
  put16(h, e.zip64Sizes ? 20 : 0);
  h.append(e.name);
  if (e.zip64Sizes) {
    put16(h, kZip64ExtraId);
    put16(h, 16);
    put64(h, e.size);
    put64(h, e.compressed);
  }
  return h;
}

void appendCentralRecord(std::string& out, const EntryHead& e) {
  const std::uint16_t zip64Length = (e.zip64Sizes ? 16 : 0) + (e.zip64Offset ? 8 : 0);
  put32(out, kCentralSignature);
  put16(out, kVersionMadeBy);
  put16(out, e.versionNeeded());
  put16(out, e.flags);
  put16(out, e.method);
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, e.crc);
  put32(out, e.zip64Sizes ? kMax32 : e.compressed);
  put32(out, e.zip64Sizes ? kMax32 : e.size);
  put16(out, e.name.size());
  put16(out, zip64Length == 0 ? 0 : zip64Length + 4);
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, (static_cast<std::uint32_t>(e.mode) << 16) | ((e.mode & 0170000) == 040000 ? kMsDosDirectory : 0));
  put32(out, e.zip64Offset ? kMax32 : e.headerAt);
  out.append(e.name);
  if (zip64Length != 0) {
    put16(out, kZip64ExtraId);
    put16(out, zip64Length);
    if (e.zip64Sizes) {
      put64(out, e.size);
      put64(out, e.compressed);
    }
    if (e.zip64Offset) put64(out, e.headerAt);
  }
}

Error changedWhilePacked(const ZipInput& input) {
  return Error(
      fmt::format("zip: {} changed while it was being packed (its size was {} bytes)", input.path, input.size));
}

// Exactly `n` bytes at `offset`, or fewer when the file ends first.
Expected<std::size_t> readUpTo(platform::File& file, std::uint64_t offset, char* buffer, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    auto got = file.readAt(offset + done, buffer + done, n - done);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

// One piece of a file to compress.
struct Job {
  std::size_t input = 0;
  std::uint64_t offset = 0;
  std::size_t length = 0;
  bool first = false;
  bool last = false;
  // A piece of a file cut into pieces: compressed on its own, without the
  // bytes before it as a dictionary, so that it inflates alone.
  bool alone = false;
};

// A compressed piece: deflate data that continues the file's stream (the
// last piece ends it), or, for a file that is one piece, the stored bytes
// when deflate does not make them smaller.
struct Piece {
  std::optional<Error> error;
  std::string data;
  bool stored = false;
  std::uint32_t crc = 0;
};

class Compressor {
 public:
  explicit Compressor(int level) : level_(level) {}
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() {
    if (ready_) deflateEnd(&zs_);
  }

  Piece run(const Job& job, const ZipInput& input, platform::FileSystem& fs) {
    Piece piece;
    if (auto done = compress(job, input, fs, piece); !done) piece.error = done.error();
    return piece;
  }

 private:
  Status compress(const Job& job, const ZipInput& input, platform::FileSystem& fs, Piece& piece) {
    auto file = fs.openRead(input.path);
    if (!file) return fail(file.error());
    // The dictionary, the piece, and for the last piece one byte more that
    // must not be there.
    const std::size_t dictionary =
        job.first || job.alone ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, job.offset));
    const std::size_t wanted = dictionary + job.length + (job.last ? 1 : 0);
    buffer_.resize(wanted);
    auto got = readUpTo(*file, job.offset - dictionary, buffer_.data(), wanted);
    if (!got) return fail(got.error());
    if (*got != dictionary + job.length) return fail(changedWhilePacked(input));
    const char* data = buffer_.data() + dictionary;
    piece.crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data), job.length));

    if (!ready_) {
      if (deflateInit2(&zs_, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return fail(Error("zip: cannot start compression"));
      }
      ready_ = true;
    } else if (deflateReset(&zs_) != Z_OK) {
      return fail(Error("zip: cannot restart compression"));
    }
    if (dictionary > 0 && deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(buffer_.data()),
                                               static_cast<uInt>(dictionary)) != Z_OK) {
      return fail(Error("zip: cannot set the compression dictionary"));
    }
    // The last piece ends the stream; the others end on a byte boundary
    // without ending it, so that the next piece's data follows on.
    const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
    std::string& out = piece.data;
    out.resize(deflateBound(&zs_, job.length) + 64);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs_.avail_in = static_cast<uInt>(job.length);
    std::size_t made = 0;
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + made);
      zs_.avail_out = static_cast<uInt>(out.size() - made);
      const int rc = deflate(&zs_, flush);
      if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
        return fail(Error(fmt::format("zip: compression failed ({})", rc)));
      }
      made = out.size() - zs_.avail_out;
      // A flush that left room has delivered everything.
      if (rc == Z_STREAM_END || (flush == Z_SYNC_FLUSH && zs_.avail_out > 0)) break;
      out.resize(out.size() * 2);
    }
    out.resize(made);
    if (job.alone && out.size() >= job.length) {
      out = storedDeflateBlocks(std::string_view(data, job.length), job.last);
    } else if (job.first && job.last && out.size() >= job.length) {
      out.assign(data, job.length);
      piece.stored = true;
    }
    return {};
  }

  int level_;
  z_stream zs_{};
  bool ready_ = false;
  std::string buffer_;
};

// The pieces compressed by worker threads, handed to the one writer in the
// order of the jobs. Workers run ahead of the writer by a bounded number of
// pieces, which bounds the memory.
class Pipeline {
 public:
  Pipeline(const std::vector<Job>& jobs, const std::vector<ZipInput>& inputs, const ZipWriteOptions& options,
           platform::FileSystem& fs)
      : jobs_(jobs), inputs_(inputs), fs_(fs) {
    unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
    threads = std::max(1u, threads);
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, jobs.size()));
    slots_.resize(2 * std::size_t{threads} + 2);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this, level = options.level] { work(level); });
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    room_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  // The piece of job `index`, once compressed; jobs are taken in order.
  Piece take(std::size_t index) {
    std::unique_lock lock(mutex_);
    std::optional<Piece>& slot = slots_[index % slots_.size()];
    done_.wait(lock, [&] { return slot.has_value(); });
    Piece piece = std::move(*slot);
    slot.reset();
    taken_ = index + 1;
    lock.unlock();
    room_.notify_all();
    return piece;
  }

 private:
  void work(int level) {
    Compressor compressor(level);
    for (;;) {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return stopping_ || next_ >= jobs_.size() || next_ < taken_ + slots_.size(); });
      if (stopping_ || next_ >= jobs_.size()) return;
      const std::size_t index = next_++;
      lock.unlock();
      const Job& job = jobs_[index];
      Piece piece = compressor.run(job, inputs_[job.input], fs_);
      lock.lock();
      slots_[index % slots_.size()] = std::move(piece);
      lock.unlock();
      done_.notify_one();
    }
  }

  const std::vector<Job>& jobs_;
  const std::vector<ZipInput>& inputs_;
  platform::FileSystem& fs_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable done_;
  std::vector<std::optional<Piece>> slots_;
  std::size_t next_ = 0;
  std::size_t taken_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The archive's bytes through a buffer, at positions the writer keeps
// itself, so that it can go back to a header or to the start of an entry's
// data.
class Output {
 public:
  explicit Output(platform::File& file) : file_(file) {}

  std::uint64_t offset() const { return start_ + buffer_.size(); }

  Status append(std::string_view data) {
    if (buffer_.size() + data.size() > kOutputBuffer) {
      if (auto flushed = flush(); !flushed) return flushed;
      if (data.size() >= kOutputBuffer) {
        if (auto written = file_.writeAt(start_, data); !written) return written;
        start_ += data.size();
        return {};
      }
    }
    buffer_.append(data);
    return {};
  }

  // Writes over bytes written before.
  Status overwrite(std::uint64_t at, std::string_view data) {
    if (auto flushed = flush(); !flushed) return flushed;
    return file_.writeAt(at, data);
  }

  // Continues at `at`, dropping what was written from there on.
  Status rewind(std::uint64_t at) {
    if (auto flushed = flush(); !flushed) return flushed;
    start_ = at;
    return {};
  }

  // The file ends where the writing ended.
  Status finish() {
    if (auto flushed = flush(); !flushed) return flushed;
    return file_.resize(start_);
  }

 private:
  Status flush() {
    if (buffer_.empty()) return {};
    if (auto written = file_.writeAt(start_, buffer_); !written) return written;
    start_ += buffer_.size();
    buffer_.clear();
    return {};
  }

  platform::File& file_;
  std::uint64_t start_ = 0;
  std::string buffer_;
};

class ArchiveWriter {
 public:
  ArchiveWriter(platform::File& file, const std::vector<ZipInput>& inputs, const ZipWriteOptions& options,
                platform::FileSystem& fs)
      : out_(file), inputs_(inputs), options_(options), fs_(fs) {}

  Status write(std::vector<WrittenEntry>* layout) {
    planJobs();
    Pipeline pipeline(jobs_, inputs_, options_, fs_);
    std::size_t job = 0;
    for (const ZipInput& input : inputs_) {
      WrittenEntry* written = nullptr;
      if (layout != nullptr) written = &layout->emplace_back(WrittenEntry{input.name, {}});
      EntryHead head;
      head.name = input.name;
      head.headerAt = out_.offset();
      head.zip64Offset = options_.forceZip64 || head.headerAt >= kMax32;
      head.size = input.isFolder() ? 0 : input.size;
      head.zip64Sizes = options_.forceZip64 || head.size >= kMax32;
      head.mode = input.isFolder() ? kModeFolder : input.executable ? kModeProgram : kModeFile;
      Status done;
      if (input.isFolder() || input.size == 0) {
        done = out_.append(localHeader(head));
      } else if (!input.pieces.empty()) {
        done = writeCutPieces(head, input, pipeline, job, written);
      } else if (input.size <= kPiece) {
        done = writeWhole(head, pipeline.take(job++));
      } else {
        done = writeInPieces(head, input, pipeline, job);
      }
      if (!done) return done;
      appendCentralRecord(central_, head);
    }
    return writeEnd();
  }

 private:
  void planJobs() {
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
      const ZipInput& input = inputs_[i];
      if (input.isFolder()) continue;
      if (!input.pieces.empty() && input.size > 0) {
        std::uint64_t at = 0;
        for (const std::uint32_t length : input.pieces) {
          jobs_.push_back({i, at, length, at == 0, at + length == input.size, true});
          at += length;
        }
        continue;
      }
      for (std::uint64_t at = 0; at < input.size; at += kPiece) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, input.size - at));
        jobs_.push_back({i, at, length, at == 0, at + length == input.size});
      }
    }
  }

  Status writeWhole(EntryHead& head, Piece piece) {
    if (piece.error) return fail(*piece.error);
    head.crc = piece.crc;
    head.compressed = piece.data.size();
    if (!piece.stored) {
      head.method = kMethodDeflate;
      head.flags |= levelFlags(options_.level);
    }
    if (auto written = out_.append(localHeader(head)); !written) return written;
    return out_.append(piece.data);
  }

  // A big file: its header before its size and checksum are known, filled
  // in at the end; stored after all when deflate did not make it smaller.
  Status writeInPieces(EntryHead& head, const ZipInput& input, Pipeline& pipeline, std::size_t& job) {
    head.method = kMethodDeflate;
    head.flags |= levelFlags(options_.level);
    const std::string placeholder = localHeader(head);
    if (auto written = out_.append(placeholder); !written) return written;
    const std::uint64_t dataAt = out_.offset();
    std::uint64_t compressed = 0;
    std::uint32_t crc = 0;
    for (std::uint64_t at = 0; at < input.size; at += kPiece) {
      const Job& current = jobs_[job];
      Piece piece = pipeline.take(job++);
      if (piece.error) return fail(*piece.error);
      crc = at == 0 ? piece.crc
                    : static_cast<std::uint32_t>(crc32_combine(crc, piece.crc, static_cast<z_off_t>(current.length)));
      compressed += piece.data.size();
      if (auto written = out_.append(piece.data); !written) return written;
    }
    head.crc = crc;
    head.compressed = compressed;
    if (compressed >= input.size) {
      if (auto stored = storeAgain(head, input, dataAt); !stored) return stored;
    }
    return out_.overwrite(head.headerAt, localHeader(head));
  }

  // A file cut into pieces: one deflate stream of pieces that each inflate
  // alone; its header filled in at the end, as for a big file.
  Status writeCutPieces(EntryHead& head, const ZipInput& input, Pipeline& pipeline, std::size_t& job,
                        WrittenEntry* written) {
    head.method = kMethodDeflate;
    head.flags |= levelFlags(options_.level);
    if (auto appended = out_.append(localHeader(head)); !appended) return appended;
    std::uint64_t compressed = 0;
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < input.pieces.size(); ++i) {
      const Job& current = jobs_[job];
      Piece piece = pipeline.take(job++);
      if (piece.error) return fail(*piece.error);
      crc = i == 0 ? piece.crc
                   : static_cast<std::uint32_t>(crc32_combine(crc, piece.crc, static_cast<z_off_t>(current.length)));
      if (written != nullptr) {
        written->pieces.push_back({out_.offset(), static_cast<std::uint32_t>(piece.data.size()), false});
      }
      compressed += piece.data.size();
      if (auto appended = out_.append(piece.data); !appended) return appended;
    }
    head.crc = crc;
    head.compressed = compressed;
    // Deflate did not make the file smaller: stored as it is, so that each
    // piece's bytes are the piece itself.
    if (compressed >= input.size) {
      const std::uint64_t dataAt = head.headerAt + localHeader(head).size();
      if (auto stored = storeAgain(head, input, dataAt); !stored) return stored;
      if (written != nullptr) {
        std::uint64_t at = dataAt;
        for (std::size_t i = 0; i < input.pieces.size(); ++i) {
          written->pieces[i] = {at, input.pieces[i], true};
          at += input.pieces[i];
        }
      }
    }
    return out_.overwrite(head.headerAt, localHeader(head));
  }

  // Writes the file's bytes over its deflate data, reading it again; it
  // must still be what was compressed.
  Status storeAgain(EntryHead& head, const ZipInput& input, std::uint64_t dataAt) {
    head.method = kMethodStored;
    head.flags = kFlagUtf8;
    head.compressed = input.size;
    if (auto rewound = out_.rewind(dataAt); !rewound) return rewound;
    auto file = fs_.openRead(input.path);
    if (!file) return fail(file.error());
    std::string buffer(kCopyBuffer, '\0');
    std::uint32_t crc = 0;
    std::uint64_t at = 0;
    for (;;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, input.size - at + 1));
      auto got = readUpTo(*file, at, buffer.data(), want);
      if (!got) return fail(got.error());
      if (*got == 0) break;
      if (at + *got > input.size) return fail(changedWhilePacked(input));
      crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(buffer.data()), *got));
      if (auto written = out_.append(std::string_view(buffer.data(), *got)); !written) return written;
      at += *got;
    }
    if (at != input.size || crc != head.crc) return fail(changedWhilePacked(input));
    return {};
  }

  Status writeEnd() {
    const std::uint64_t directoryAt = out_.offset();
    const std::uint64_t count = inputs_.size();
    if (auto written = out_.append(central_); !written) return written;
    const std::uint64_t directorySize = central_.size();
    std::string end;
    const bool zip64 = options_.forceZip64 || count >= kMax16 || directorySize >= kMax32 || directoryAt >= kMax32;
    if (zip64) {
      const std::uint64_t recordAt = out_.offset();
      put32(end, kZip64EndSignature);
      put64(end, 44);  // the record's size after this field
      put16(end, kVersionMadeBy);
      put16(end, kVersionZip64);
      put32(end, 0);  // this disk
      put32(end, 0);  // the disk of the central directory
      put64(end, count);
      put64(end, count);
      put64(end, directorySize);
      put64(end, directoryAt);
      put32(end, kZip64LocatorSignature);
      put32(end, 0);
      put64(end, recordAt);
      put32(end, 1);  // disks in all
    }
    // A value that does not fit shows as all ones; forced, every value does.
    const auto capped = [&](std::uint64_t value, std::uint64_t max) {
      return options_.forceZip64 ? max : std::min(value, max);
    };
    put32(end, kEndSignature);
    put16(end, 0);
    put16(end, 0);
    put16(end, capped(count, kMax16));
    put16(end, capped(count, kMax16));
    put32(end, capped(directorySize, kMax32));
    put32(end, capped(directoryAt, kMax32));
    put16(end, 0);  // comment
    if (auto written = out_.append(end); !written) return written;
    return out_.finish();
  }

  Output out_;
  const std::vector<ZipInput>& inputs_;
  const ZipWriteOptions& options_;
  platform::FileSystem& fs_;
  std::vector<Job> jobs_;
  std::string central_;
};

Status checkInputs(const std::vector<ZipInput>& inputs) {
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string& name = inputs[i].name;
    if (name.empty() || name == "/") return fail(Error("zip: an entry without a name"));
    if (name.size() > kMax16) return fail(Error(fmt::format("zip: the name {}... is too long", name.substr(0, 64))));
    if (i > 0 && inputs[i - 1].name == name) {
      return fail(Error(fmt::format("zip: two entries named {}", goQuote(name))));
    }
    std::uint64_t cut = 0;
    for (const std::uint32_t length : inputs[i].pieces) {
      if (length == 0) return fail(Error(fmt::format("zip: an empty piece of {}", goQuote(name))));
      cut += length;
    }
    if (!inputs[i].pieces.empty() && cut != inputs[i].size) {
      return fail(Error(fmt::format("zip: the pieces of {} add up to {} bytes, not {}", goQuote(name), cut,
                                    inputs[i].size)));
    }
  }
  return {};
}

}  // namespace

Expected<std::vector<ZipInput>> listZipInputs(const std::string& folder, platform::FileSystem& fs) {
  std::vector<ZipInput> inputs;
  auto walked = walkRelative(
      fs, longPath(folder),
      [&](const std::string& path, const std::string& relative,
          const platform::FileInfo& info) -> Expected<platform::WalkStep> {
        if (relative == ".") return platform::WalkStep::Continue;
        // Zip names separate their elements with "/", whatever the system.
        std::string name = relative;
        std::replace(name.begin(), name.end(), paths::kSeparator, '/');
        switch (info.kind) {
          case platform::EntryKind::Directory:
            inputs.push_back({name + "/", "", 0, false, {}});
            break;
          case platform::EntryKind::File:
            inputs.push_back({name, path, info.size, (info.mode & 0111) != 0, {}});
            break;
          case platform::EntryKind::Symlink:
            return fail(
                Error(fmt::format("{} is a symbolic link or junction, which a release cannot hold", goQuote(name))));
          case platform::EntryKind::Other:
            return fail(Error(fmt::format("{} is neither a file nor a folder", goQuote(name))));
        }
        return platform::WalkStep::Continue;
      });
  if (!walked) return fail(walked.error());
  return inputs;
}

std::string storedDeflateBlocks(std::string_view data, bool last) {
  std::string out;
  do {
    const std::size_t length = std::min<std::size_t>(data.size(), kMax16);
    const bool final = last && length == data.size();
    // The block's header bits (final, type 00) and the pad to the byte,
    // then LEN and its complement.
    out.push_back(static_cast<char>(final ? 1 : 0));
    put16(out, length);
    put16(out, ~length & kMax16);
    out.append(data.substr(0, length));
    data.remove_prefix(length);
  } while (!data.empty());
  return out;
}

Expected<std::vector<WrittenEntry>> writeZipWithLayout(const std::string& archive, std::vector<ZipInput> inputs,
                                                       const ZipWriteOptions& options, platform::FileSystem& fs) {
  std::sort(inputs.begin(), inputs.end(), [](const ZipInput& a, const ZipInput& b) { return a.name < b.name; });
  if (auto checked = checkInputs(inputs); !checked) return fail(checked.error());
  auto file = fs.create(archive, 0644);
  if (!file) return fail(file.error());
  std::vector<WrittenEntry> layout;
  ArchiveWriter writer(*file, inputs, options, fs);
  if (auto written = writer.write(&layout); !written) return fail(written.error());
  if (auto closed = file->close(); !closed) return fail(closed.error());
  return layout;
}

Status writeZip(const std::string& archive, std::vector<ZipInput> inputs, const ZipWriteOptions& options,
                platform::FileSystem& fs) {
  auto written = writeZipWithLayout(archive, std::move(inputs), options, fs);
  if (!written) return fail(written.error());
  return {};
}

}  // namespace updater
