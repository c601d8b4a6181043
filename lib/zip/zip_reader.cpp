/*
 * Reads zip archives from a random-access source and checks content against its declared size and
 * CRC-32. Opening locates the end record, loads the central directory and makes sure that entries
 * do not overlap; a reader exists only if all of that succeeds. Entries are then read one at a
 * time through a single shared state: opening one compares its local header with the directory,
 * fills the buffer and makes the entry reader handed out before it invalid. Reading copies or
 * inflates piece by piece, and the content is confirmed only when a read returns 0.
 */
#include "zip/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "base/format.h"

namespace updater {
namespace {

// The sizes in this group cover the fixed part of each record. Names, extra fields and comments
// follow it, with lengths that the fixed part states.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::size_t kEndSize = 22;
// A comment's length is a 16-bit number, so the end record starts at most 22 + 65535 = 65557 bytes
// before the end of the archive. findEnd looks no further back.
constexpr std::size_t kMaxCommentSize = 0xffff;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::size_t kCentralSize = 46;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
// For these two hosts the upper half of an entry's external attributes is taken as a Unix mode.
constexpr unsigned kHostUnix = 3;
constexpr unsigned kHostMacOsX = 19;
constexpr std::uint32_t kMsDosDirectory = 0x10;

// Compressed input is read in pieces of this size; the central directory
// through a window of the same size (a record with its name, extra field and
// comment never needs more than 3 * 64 KiB + 46 bytes).
constexpr std::size_t kInputBuffer = 256 * 1024;
// What a local header's extra field usually needs; more is read when a
// header has a bigger one.
constexpr std::size_t kLocalExtraGuess = 1024;

// Numbers are put together byte by byte, so neither alignment nor the machine's byte order
// matters: the bytes 50 4b 05 06 give 0x06054b50, kEndSignature.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  // Each byte is widened before its shift; a high byte shifted by 24 as a plain int would not fit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

Error notZip() { return Error("zip: not a valid zip file"); }
Error truncated(std::string_view what) { return Error(fmt::format("zip: truncated archive: {}", what)); }
Error inconsistent(std::string_view what) { return Error(fmt::format("zip: inconsistent archive: {}", what)); }

// a + b <= limit, without overflow.
bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) { return a <= limit && b <= limit - a; }

// Exactly `n` bytes at `offset`; a short read means the file ended early.
Status readExact(ZipSource& source, std::uint64_t offset, unsigned char* buffer, std::size_t n) {
  std::size_t done = 0;
  // A source may return fewer bytes than asked for, so reading goes on where the last piece ended.
  while (done < n) {
    auto got = source.readAt(offset + done, reinterpret_cast<char*>(buffer) + done, n - done);
    if (!got) return fail(got.error());
    if (*got == 0) return fail(truncated(fmt::format("the file ends at offset {}", offset + done)));
    done += *got;
  }
  return {};
}

class FileZipSource : public ZipSource {
 public:
  // The size is taken once, at opening, and all offsets are checked against it. A file that
  // shrinks later shows up as a truncation error in readExact.
  FileZipSource(platform::File file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Expected<std::size_t> readAt(std::uint64_t offset, char* buffer, std::size_t n) override {
    return file_.readAt(offset, buffer, n);
  }

 private:
  platform::File file_;
  std::uint64_t size_;
};

// A file that the caller keeps open for longer than the reader.
class BorrowedFileZipSource : public ZipSource {
 public:
  BorrowedFileZipSource(platform::File& file, std::uint64_t size) : file_(file), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Expected<std::size_t> readAt(std::uint64_t offset, char* buffer, std::size_t n) override {
    return file_.readAt(offset, buffer, n);
  }

 private:
  // Must stay valid as long as the reader built on it; nothing here closes it.
  platform::File& file_;
  std::uint64_t size_;
};

class MemoryZipSource : public ZipSource {
 public:
  // The bytes are not copied: the caller has to keep them in place while the reader is in use.
  MemoryZipSource(const void* data, std::size_t size) : data_(static_cast<const char*>(data)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Expected<std::size_t> readAt(std::uint64_t offset, char* buffer, std::size_t n) override {
    // Answers like a file read at its end, which readExact reports as truncation, and keeps size_
    // - offset below from wrapping around.
    if (offset >= size_) return 0;
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    std::memcpy(buffer, data_ + offset, k);
    return k;
  }

 private:
  const char* data_;
  std::size_t size_;
};

// Sequential reads over one range of the source through a window.
class RangeReader {
 public:
  RangeReader(ZipSource& source, std::uint64_t begin, std::uint64_t end, std::vector<unsigned char>& window)
      : source_(source), cursor_(begin), end_(end), window_(window) {}

  std::uint64_t position() const { return cursor_; }

  // The next `n` bytes, valid until the next call; n <= the window's size.
  Expected<const unsigned char*> take(std::size_t n, std::string_view what) {
    if (!fits(cursor_, n, end_)) return fail(inconsistent(fmt::format("{} runs past the central directory", what)));
    // A request that crosses the window's end reloads the window from the cursor on, so its bytes
    // lie in one piece. With a window of 262144 bytes and the cursor 262130 bytes into it, a take
    // of 46 would end at 262176, so the window moves to the cursor. The first take finds an empty
    // window and loads it the same way.
    if (cursor_ < windowStart_ || cursor_ + n > windowStart_ + windowSize_) {
      windowStart_ = cursor_;
      windowSize_ = static_cast<std::size_t>(std::min<std::uint64_t>(window_.size(), end_ - cursor_));
      if (auto read = readExact(source_, windowStart_, window_.data(), windowSize_); !read) {
        // The window may be partly overwritten now; marked empty, it cannot serve stale bytes.
        windowSize_ = 0;
        return fail(read.error());
      }
    }
    const unsigned char* p = window_.data() + (cursor_ - windowStart_);
    cursor_ += n;
    return p;
  }

 private:
  ZipSource& source_;
  std::uint64_t cursor_;
  std::uint64_t end_;
  std::vector<unsigned char>& window_;
  std::uint64_t windowStart_ = 0;
  std::size_t windowSize_ = 0;
};

// The Zip64 extended information of an extra field: the values whose
// 32-bit (or 16-bit) field holds all ones, in the order of the format.
struct Zip64Values {
  // Null means that the value is not wanted because its ordinary field was big enough. The Zip64
  // field then has no place for it, so readExtra must not skip any bytes on its account.
  std::uint64_t* size = nullptr;
  std::uint64_t* compressedSize = nullptr;
  std::uint64_t* offset = nullptr;
};

// Zip64Missing stands both for an absent field and for one too short for the wanted values.
enum class ExtraField { Ok, Zip64Missing, Damaged };

// Checks that the extra field's records fit in it and fills in the wanted
// Zip64 values. Fewer than 4 bytes left at the end are padding that some
// writers add for alignment.
ExtraField readExtra(const unsigned char* extra, std::size_t size, const Zip64Values& wanted) {
  // With nothing wanted the search counts as done from the start, and the loop only checks that
  // the records fit.
  bool zip64Found = wanted.size == nullptr && wanted.compressedSize == nullptr && wanted.offset == nullptr;
  std::size_t at = 0;
  while (size - at >= 4) {
    const std::uint16_t id = le16(extra + at);
    const std::size_t length = le16(extra + at + 2);
    at += 4;
    // Keeps `at` from passing `size`, on which the unsigned subtraction in the loop's condition
    // relies.
    if (length > size - at) return ExtraField::Damaged;
    if (id == kZip64ExtraId && !zip64Found) {
      const unsigned char* field = extra + at;
      std::size_t left = length;
      // Values are packed without gaps for those left out. If only the offset is wanted, it is in
      // the first 8 bytes; if size and offset are wanted, the offset is in bytes 8 to 15.
      for (std::uint64_t* target : {wanted.size, wanted.compressedSize, wanted.offset}) {
        if (target == nullptr) continue;
        // Earlier targets may already be overwritten here, so the values must not be used unless
        // the result is Ok.
        if (left < 8) return ExtraField::Zip64Missing;
        *target = le64(field);
        field += 8;
        left -= 8;
      }
      // The first Zip64 field counts; a second one is only checked for its length.
      zip64Found = true;
    }
    at += length;
  }
  return zip64Found ? ExtraField::Ok : ExtraField::Zip64Missing;
}

// A backslash counts as well, so that "data\" is recognised as a folder.
bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::unique_ptr<ZipSource> memoryZipSource(const void* data, std::size_t size) {
  return std::make_unique<MemoryZipSource>(data, size);
}

// The one entry being read. It lives in the reader so that its buffer and
// inflate state serve every entry in turn.
struct ZipEntryReader::State {
  ZipSource* source = nullptr;
  const ZipEntry* entry = nullptr;
  // Goes up with each openEntry. An entry reader that holds an older number is refused, as the
  // buffer and counters now belong to another entry.
  std::uint64_t generation = 0;
  bool deflate = false;
  bool done = false;
  // Kept so that later reads return the same error instead of going on from a half-advanced
  // position.
  std::optional<Error> failure;

  // Compressed bytes still in the archive, and where they continue.
  std::uint64_t nextInput = 0;
  std::uint64_t inputLeft = 0;
  // Compressed bytes in the buffer, not yet used.
  std::vector<unsigned char> buffer;
  // Unused input lies in [bufferAt, bufferEnd), and nextInput is the file offset that follows
  // bufferEnd.
  std::size_t bufferAt = 0;
  std::size_t bufferEnd = 0;

  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  // zlib's internal state points back to this struct, so it has to keep its address. That is why
  // State cannot be copied.
  z_stream zs{};
  // True once inflateInit2 has succeeded: later deflated entries only reset the stream, and the
  // destructor knows whether there is something to free.
  bool zsReady = false;

  State() : buffer(kInputBuffer) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (zsReady) inflateEnd(&zs);
  }

  // Failures while reading go through here, so that they are remembered as well as returned.
  tl::unexpected<Error> stop(Error error) {
    failure = error;
    return fail(std::move(error));
  }

  std::string quotedName() const { return goQuote(entry->name); }

  Status refill() {
    // Called only when the buffer is used up, since it fills from the start. The limit inputLeft
    // keeps it from reading into the next entry.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), inputLeft));
    if (auto read = readExact(*source, nextInput, buffer.data(), n); !read) return read;
    nextInput += n;
    inputLeft -= n;
    bufferAt = 0;
    bufferEnd = n;
    return {};
  }

  // The checks at the end of the content.
  Status finish() {
    // Set even if a check below fails. ZipEntryReader::read tests the failure first, so a bad
    // entry keeps reporting its error and does not look like a normal end.
    done = true;
    if (produced != entry->size) {
      return stop(Error(fmt::format("zip: entry {} holds {} bytes, not the declared {}", quotedName(), produced,
                                    entry->size)));
    }
    if (crc != entry->crc32) return stop(Error(fmt::format("zip: checksum error in entry {}", quotedName())));
    return {};
  }

  Expected<std::size_t> readStored(char* out, std::size_t n) {
    const std::uint64_t left = entry->size - produced;
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
    // read() lets no n of 0 through, so this is the end of the content. Size and checksum are
    // tested only now: a caller that stops before it gets 0 has unchecked data.
    if (k == 0) {
      if (auto checked = finish(); !checked) return fail(checked.error());
      return 0;
    }
    // What openEntry read along with the header goes out first; the rest goes straight into the
    // caller's memory. For 600000 stored bytes behind a 40-byte header, reads of 262144 return
    // 262104 from the buffer, then 262144 and 75752 from the file, then 0.
    if (bufferAt < bufferEnd) {
      k = std::min(k, bufferEnd - bufferAt);
      std::memcpy(out, buffer.data() + bufferAt, k);
      bufferAt += k;
    } else {
      if (auto read = readExact(*source, nextInput, reinterpret_cast<unsigned char*>(out), k); !read) {
        return stop(read.error());
      }
      nextInput += k;
      inputLeft -= k;
    }
    produced += k;
    crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(out), k));
    return k;
  }

  Expected<std::size_t> readDeflated(char* out, std::size_t n) {
    // Goes round again only when input was consumed without yielding output, because returning 0
    // would tell the caller that the entry has ended.
    for (;;) {
      if (bufferAt == bufferEnd && inputLeft > 0) {
        if (auto read = refill(); !read) return stop(read.error());
      }
      // One byte more than the declared size may hold: producing it shows
      // at once that the entry is bigger than it says.
      const std::uint64_t room = entry->size - produced;
      // With 10 bytes declared, inflate gets room for 11, and an 11th byte proves the entry too
      // big. With all 10 produced there is still room for 1, which lets inflate reach the end of
      // the stream. The comparison avoids overflow in room + 1.
      const std::uint64_t want = room == std::numeric_limits<std::uint64_t>::max() ? room : room + 1;
      // zlib counts in uInt, which may be narrower than size_t, so a huge buffer is served in
      // several calls.
      const auto outSize = static_cast<uInt>(std::min<std::uint64_t>({n, want, std::numeric_limits<uInt>::max()}));
      const auto inSize = static_cast<uInt>(bufferEnd - bufferAt);
      // The pointers are set anew for each call, since the caller's buffer may differ and the
      // input may have been refilled. The history that inflate needs is kept in its own state.
      zs.next_in = buffer.data() + bufferAt;
      zs.avail_in = inSize;
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = outSize;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      const std::size_t used = inSize - zs.avail_in;
      const std::size_t made = outSize - zs.avail_out;
      bufferAt += used;
      produced += made;
      crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(out), made));
      // Checked before anything is returned, so an entry cannot expand past its declared size by
      // more than the one byte that gives it away.
      if (produced > entry->size) {
        return stop(Error(fmt::format("zip: entry {} holds more than the declared {} bytes", quotedName(),
                                      entry->size)));
      }
      switch (rc) {
        case Z_STREAM_END:
          // Both must be used up: if 50 compressed bytes are declared and the stream ends after
          // 48, the 2 left over contradict the directory.
          if (bufferAt != bufferEnd || inputLeft != 0) {
            return stop(inconsistent(fmt::format("the compressed data of entry {} ends before its declared size",
                                                 quotedName())));
          }
          // The end itself is reported by the next call when bytes came now.
          if (auto checked = finish(); !checked) return fail(checked.error());
          return made;
        case Z_OK:
          if (made > 0) return made;
          // No input used and no output made means that another round would change nothing and the
          // loop would not end.
          if (used == 0) return stop(Error(fmt::format("zip: damaged compressed data in entry {}", quotedName())));
          break;
        case Z_BUF_ERROR:
          // There was room for at least one byte of output, so a stall with all input used up
          // means that the stream was cut short.
          if (bufferAt == bufferEnd && inputLeft == 0) {
            return stop(truncated(fmt::format("the compressed data of entry {} ends early", quotedName())));
          }
          return stop(Error(fmt::format("zip: damaged compressed data in entry {}", quotedName())));
        case Z_MEM_ERROR:
          return stop(Error("zip: out of memory"));
        default:
          // zlib does not set a message for each error, hence the fallback text.
          return stop(Error(fmt::format("zip: damaged compressed data in entry {}: {}", quotedName(),
                                        zs.msg != nullptr ? zs.msg : "invalid deflate stream")));
      }
    }
  }
};

// Lives on the heap so that moving a ZipReader leaves it in place: State points to its source and
// entries, and entry readers point to its State. The vectors run in parallel, one element per
// entry in directory order.
struct ZipReader::Impl {
  std::unique_ptr<ZipSource> source;
  std::vector<ZipEntry> entries;
  // Per entry: where its local header lies in the file, and where the next
  // entry (or the central directory) begins, the limit of its data.
  std::vector<std::uint64_t> headerAt;
  std::vector<std::uint64_t> limit;
  // Its buffer also serves as the window for reading the directory, before any entry can be open.
  ZipEntryReader::State state;

  Status readDirectory();
  Status checkLayout(std::uint64_t directoryStart);
};

namespace {

// The same form for ordinary and Zip64 archives. Count, size and offset are as the archive states
// them; readDirectory checks them before relying on them.
struct EndRecord {
  std::uint64_t entries = 0;
  std::uint64_t directorySize = 0;
  std::uint64_t directoryOffset = 0;
  // Where the end records begin: the central directory lies right before.
  std::uint64_t endsAt = 0;
};

Expected<EndRecord> findEnd(ZipSource& source) {
  const std::uint64_t size = source.size();
  if (size < kEndSize) return fail(notZip());
  const std::size_t tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + kMaxCommentSize));
  std::vector<unsigned char> tail(tailSize);
  const std::uint64_t tailAt = size - tailSize;
  if (auto read = readExact(source, tailAt, tail.data(), tailSize); !read) return fail(read.error());

  // The record whose comment ends with the file; failing that (bytes
  // appended after the archive), the last one whose comment fits. A comment
  // may itself hold what looks like an end record.
  std::optional<std::size_t> found;
  // Runs backwards from the last place where a whole record fits down to 0. A tail of just 22
  // bytes is tested at 0 alone.
  for (std::size_t i = tailSize - kEndSize + 1; i-- > 0;) {
    if (le32(tail.data() + i) != kEndSignature) continue;
    const std::size_t end = i + kEndSize + le16(tail.data() + i + 20);
    if (end == tailSize) {
      found = i;
      break;
    }
    // With 5 stray bytes after an archive without a comment, the record starts at tailSize - 27
    // and ends at tailSize - 5. It is remembered, but gives way to an earlier one that ends
    // exactly at tailSize.
    if (end < tailSize && !found) found = i;
  }
  if (!found) {
    unsigned char head[4] = {};
    // A file that starts with a local header but has no end record was probably cut off, which
    // deserves a clearer message. If this read fails, the general error stands.
    if (size >= 4 && readExact(source, 0, head, 4) && le32(head) == kLocalSignature) {
      return fail(truncated("no end of central directory record"));
    }
    return fail(notZip());
  }
  const unsigned char* e = tail.data() + *found;
  EndRecord end;
  end.endsAt = tailAt + *found;
  const std::uint16_t disk = le16(e + 4);
  const std::uint16_t directoryDisk = le16(e + 6);
  const std::uint16_t entriesHere = le16(e + 8);
  end.entries = le16(e + 10);
  end.directorySize = le32(e + 12);
  end.directoryOffset = le32(e + 16);

  // Zip64: a locator right before the end record points to the Zip64 end
  // record, which normally lies right before the locator.
  bool zip64 = false;
  if (end.endsAt >= kZip64LocatorSize) {
    unsigned char locator[kZip64LocatorSize];
    const std::uint64_t locatorAt = end.endsAt - kZip64LocatorSize;
    if (auto read = readExact(source, locatorAt, locator, sizeof locator); !read) return fail(read.error());
    if (le32(locator) == kZip64LocatorSignature) {
      // From here on the Zip64 record's numbers count, and the final check leaves out the 16-bit
      // fields, which may be too small for the true count.
      zip64 = true;
      if (le32(locator + 16) > 1) return fail(Error("zip: archives split over several disks are not supported"));
      // Right before the locator first: the stated offset does not count
      // bytes that precede the archive.
      std::vector<std::uint64_t> candidates;
      if (locatorAt >= kZip64EndSize) candidates.push_back(locatorAt - kZip64EndSize);
      // The stated offset is still needed: a record with additional data at its end is longer than
      // 56 bytes and so does not start 56 bytes before the locator.
      if (const std::uint64_t stated = le64(locator + 8); candidates.empty() || stated != candidates[0]) {
        candidates.push_back(stated);
      }
      std::optional<std::uint64_t> recordAt;
      unsigned char record[kZip64EndSize];
      for (std::uint64_t at : candidates) {
        // The stated offset can be any 64-bit number; the record has to end at or before the
        // locator.
        if (!fits(at, kZip64EndSize, locatorAt)) continue;
        if (auto read = readExact(source, at, record, sizeof record); !read) return fail(read.error());
        if (le32(record) == kZip64EndSignature) {
          recordAt = at;
          break;
        }
      }
      if (!recordAt) return fail(inconsistent("the Zip64 end of central directory record is missing"));
      // The record's length field leaves out its own first 12 bytes, so 56 - 12 = 44 is the least
      // it may say.
      if (le64(record + 4) < kZip64EndSize - 12) return fail(inconsistent("the Zip64 end record is too short"));
      if (le32(record + 16) != le32(record + 20) || le64(record + 24) != le64(record + 32)) {
        return fail(Error("zip: archives split over several disks are not supported"));
      }
      end.entries = le64(record + 32);
      end.directorySize = le64(record + 40);
      end.directoryOffset = le64(record + 48);
      // The directory now ends at the Zip64 record, not at the ordinary end record behind it.
      end.endsAt = *recordAt;
    }
  }
  // An archive that calls itself one disk of several is fine when all of it
  // is in this file.
  if (!zip64 && (disk != directoryDisk || entriesHere != end.entries)) {
    return fail(Error("zip: archives split over several disks are not supported"));
  }
  return end;
}

}  // namespace

Expected<ZipReader> ZipReader::open(const std::string& path, platform::FileSystem& fs) {
  auto file = fs.openRead(path);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  // The source takes over the file, which stays open as long as the reader needs it.
  return open(std::make_unique<FileZipSource>(std::move(*file), *size));
}

Expected<ZipReader> ZipReader::open(platform::File& file) {
  auto size = file.size();
  if (!size) return fail(size.error());
  return open(std::make_unique<BorrowedFileZipSource>(file, *size));
}

Expected<ZipReader> ZipReader::open(std::unique_ptr<ZipSource> source) {
  auto impl = std::make_unique<Impl>();
  impl->source = std::move(source);
  // The directory is read in full before a ZipReader is made, so callers do not get one with a
  // partly filled list.
  if (auto read = impl->readDirectory(); !read) return fail(read.error());
  return ZipReader(std::move(impl));
}

Status ZipReader::Impl::readDirectory() {
  auto end = findEnd(*source);
  if (!end) return fail(end.error());
  if (end->directorySize > end->endsAt) {
    return fail(inconsistent("the central directory is bigger than what precedes its end record"));
  }
  // The place is worked out from the end, not from the stated offset. With the end records at
  // 6300, a directory of 300 bytes and a stated offset of 5000, it starts at 6000. The base is
  // then 1000, and a local header stated at 0 is looked for at 1000.
  const std::uint64_t directoryStart = end->endsAt - end->directorySize;
  if (end->directoryOffset > directoryStart) {
    return fail(inconsistent("the central directory's offset lies beyond its place in the file"));
  }
  // Bytes before the archive (a self-extractor's stub) shift every offset.
  const std::uint64_t base = directoryStart - end->directoryOffset;
  // Bounds the memory reserved next: a directory of 460 bytes can hold at most 10 records,
  // whatever count is stated.
  if (end->entries > end->directorySize / kCentralSize) {
    return fail(inconsistent("more entries than the central directory can hold"));
  }
  entries.reserve(static_cast<std::size_t>(end->entries));
  headerAt.reserve(static_cast<std::size_t>(end->entries));

  RangeReader in(*source, directoryStart, end->endsAt, state.buffer);
  for (std::uint64_t i = 0; i < end->entries; ++i) {
    auto fixed = in.take(kCentralSize, "a central directory record");
    if (!fixed) return fail(fixed.error());
    // Points into the window and is valid only until the next take, so all fixed fields are copied
    // out before the name is fetched.
    const unsigned char* h = *fixed;
    if (le32(h) != kCentralSignature) {
      return fail(inconsistent(fmt::format("central directory record {} has a bad signature", i + 1)));
    }
    ZipEntry entry;
    const unsigned host = le16(h + 4) >> 8;
    entry.flags = le16(h + 8);
    entry.method = le16(h + 10);
    entry.crc32 = le32(h + 16);
    entry.compressedSize = le32(h + 20);
    entry.size = le32(h + 24);
    const std::size_t nameSize = le16(h + 28);
    const std::size_t extraSize = le16(h + 30);
    const std::size_t commentSize = le16(h + 32);
    const std::uint32_t attributes = le32(h + 38);
    entry.localHeaderOffset = le32(h + 42);

    auto name = in.take(nameSize, "an entry name");
    if (!name) return fail(name.error());
    entry.name.assign(reinterpret_cast<const char*>(*name), nameSize);
    // Code that treats the name as a C string would stop at the NUL and see a different name.
    if (entry.name.find('\0') != std::string::npos) {
      return fail(inconsistent(fmt::format("entry name {} holds a NUL byte", goQuote(entry.name))));
    }
    auto extra = in.take(extraSize, "an extra field");
    if (!extra) return fail(extra.error());
    Zip64Values wanted;
    // All ones in a 32-bit field says that the real value is in the Zip64 field, from which
    // readExtra overwrites the entry's own member. An entry of 5368709120 bytes is listed this
    // way.
    if (entry.size == 0xffffffff) wanted.size = &entry.size;
    if (entry.compressedSize == 0xffffffff) wanted.compressedSize = &entry.compressedSize;
    if (entry.localHeaderOffset == 0xffffffff) wanted.offset = &entry.localHeaderOffset;
    switch (readExtra(*extra, extraSize, wanted)) {
      case ExtraField::Ok:
        break;
      case ExtraField::Zip64Missing:
        return fail(inconsistent(fmt::format("entry {} lacks its Zip64 sizes", goQuote(entry.name))));
      case ExtraField::Damaged:
        return fail(inconsistent(fmt::format("the extra field of entry {} is damaged", goQuote(entry.name))));
    }
    // The comment is not kept, but has to be stepped over to reach the next record.
    if (auto comment = in.take(commentSize, "an entry comment"); !comment) return fail(comment.error());

    const std::uint32_t unixMode = attributes >> 16;
    if ((host == kHostUnix || host == kHostMacOsX) && unixMode != 0) entry.unixMode = unixMode;
    // A trailing separator decides first, then the Unix file type, and the MS-DOS bit only when
    // there is no Unix mode. Mode 0040755 masked with 0170000 gives 0040000, a folder; 0100644
    // gives 0100000, which is not.
    if (!entry.name.empty() && isSeparator(entry.name.back())) {
      entry.isDirectory = true;
    } else if (entry.unixMode) {
      entry.isDirectory = (*entry.unixMode & 0170000) == 0040000;
    } else {
      entry.isDirectory = (attributes & kMsDosDirectory) != 0;
    }

    // Also guarantees that the sum stored below neither overflows nor lies beyond the directory.
    if (!fits(base, entry.localHeaderOffset, directoryStart)) {
      return fail(inconsistent(fmt::format("the local header of entry {} lies outside the archive",
                                           goQuote(entry.name))));
    }
    headerAt.push_back(base + entry.localHeaderOffset);
    entries.push_back(std::move(entry));
  }
  // The directory's start, and with it the base of all offsets, was derived from the stated size,
  // so bytes left over would put both in doubt.
  if (in.position() != end->endsAt) {
    return fail(inconsistent("the central directory's size does not match its records"));
  }
  return checkLayout(directoryStart);
}

// Each entry's header and data must fit between its local header and the
// next one (or the central directory): entries that overlap could make a
// small archive expand to far more than its size.
Status ZipReader::Impl::checkLayout(std::uint64_t directoryStart) {
  // Sorts indices rather than entries, since the list has to stay in directory order, parallel to
  // headerAt and limit.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return headerAt[a] < headerAt[b]; });
  limit.assign(entries.size(), directoryStart);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    if (k + 1 < order.size()) limit[i] = headerAt[order[k + 1]];
    const ZipEntry& e = entries[i];
    // The local extra field's length is not known yet, so this is a lower bound that openEntry
    // checks again. A header at 0 with a 5-byte name and 100 compressed bytes needs 135 bytes; a
    // next header at 120 leaves 85 for the data and is reported as an overlap. Two entries with
    // the same header offset fail too.
    const std::uint64_t least = kLocalSize + e.name.size();
    if (!fits(headerAt[i], least, limit[i]) || e.compressedSize > limit[i] - headerAt[i] - least) {
      if (k + 1 < order.size()) {
        return fail(inconsistent(
            fmt::format("entries {} and {} overlap", goQuote(e.name), goQuote(entries[order[k + 1]].name))));
      }
      return fail(inconsistent(fmt::format("entry {} runs into the central directory", goQuote(e.name))));
    }
  }
  return {};
}

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it.
ZipReader::ZipReader(ZipReader&& other) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&& other) noexcept = default;
ZipReader::~ZipReader() = default;

const std::vector<ZipEntry>& ZipReader::entries() const { return impl_->entries; }

Expected<ZipEntryReader> ZipReader::openEntry(std::size_t index) {
  Impl& r = *impl_;
  ZipEntryReader::State& s = r.state;
  // Raised before any check: even an attempt that fails ends the entry reader handed out before,
  // whose state is reset here.
  ++s.generation;
  s.failure.reset();
  s.done = false;
  if (index >= r.entries.size()) return fail(Error(fmt::format("zip: no entry {}", index)));
  const ZipEntry& e = r.entries[index];
  const std::string quoted = goQuote(e.name);
  if ((e.flags & kFlagEncrypted) != 0 || e.method == 99) {
    return fail(Error(fmt::format("zip: entry {} is encrypted, which is not supported", quoted)));
  }
  if (e.method != kMethodStored && e.method != kMethodDeflate) {
    return fail(Error(fmt::format("zip: entry {} uses compression method {}, which is not supported (only stored "
                                  "and deflate are)",
                                  quoted, e.method)));
  }
  // readStored counts by the uncompressed size, while the input left is counted by the compressed
  // size; the two have to agree.
  if (e.method == kMethodStored && e.compressedSize != e.size) {
    return fail(inconsistent(fmt::format("stored entry {} declares two different sizes", quoted)));
  }

  // The local header, and in the same read as much of the data as the
  // buffer holds (all of it for a small file).
  const std::uint64_t at = r.headerAt[index];
  const std::uint64_t span = r.limit[index] - at;
  // Each of the three limits is at least 30 bytes plus the name, so the fixed fields read below
  // are in the buffer. With a 10-byte name and 100 bytes of data, up to 30 + 10 + 1024 + 100 =
  // 1164 bytes are read, fewer if the next header is nearer.
  std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(
      {s.buffer.size(), span, kLocalSize + e.name.size() + kLocalExtraGuess + e.compressedSize}));
  unsigned char* b = s.buffer.data();
  if (auto read = readExact(*r.source, at, b, got); !read) return fail(read.error());
  if (le32(b) != kLocalSignature) return fail(inconsistent(fmt::format("entry {} has no local header", quoted)));
  const std::uint16_t localFlags = le16(b + 6);
  const std::uint16_t localMethod = le16(b + 8);
  const std::uint32_t localCrc = le32(b + 14);
  const std::uint32_t localCompressed = le32(b + 18);
  const std::uint32_t localSize = le32(b + 22);
  const std::size_t nameSize = le16(b + 26);
  const std::size_t extraSize = le16(b + 28);
  const std::uint64_t header = kLocalSize + nameSize + extraSize;
  // Repeats the layout check with the local header's real length, now that its extra field is
  // known.
  if (header > span || e.compressedSize > span - header) {
    return fail(inconsistent(fmt::format("the local header of entry {} does not fit its place", quoted)));
  }
  if (header > got) {
    // A big local extra field: read the header whole (at most 128 KiB).
    got = static_cast<std::size_t>(std::min<std::uint64_t>(s.buffer.size(), header + e.compressedSize));
    // The header is at most 30 + 65535 + 65535 = 131100 bytes, so it fits in the buffer of 262144
    // and is complete after this read.
    if (auto read = readExact(*r.source, at, b, got); !read) return fail(read.error());
  }
  const auto mismatch = [&](std::string_view what) {
    return fail(inconsistent(fmt::format("the local header of entry {} has another {}", quoted, what)));
  };
  // Callers decide by the directory's name, so the data must be stored under that same name.
  if (nameSize != e.name.size() || std::memcmp(b + kLocalSize, e.name.data(), nameSize) != 0) return mismatch("name");
  if (localMethod != e.method) return mismatch("compression method");
  if ((localFlags & kFlagEncrypted) != (e.flags & kFlagEncrypted)) return mismatch("encryption flag");
  if ((localFlags & kFlagDataDescriptor) != 0) {
    // The values follow the data; a streaming writer leaves zeros here (or
    // the Zip64 marker).
    if (localCrc != 0 && localCrc != e.crc32) return mismatch("CRC-32");
    if (localCompressed != 0 && localCompressed != 0xffffffff && localCompressed != e.compressedSize) {
      return mismatch("compressed size");
    }
    if (localSize != 0 && localSize != 0xffffffff && localSize != e.size) return mismatch("size");
  } else {
    if (localCrc != e.crc32) return mismatch("CRC-32");
    std::uint64_t compressed = localCompressed;
    std::uint64_t size = localSize;
    if (localCompressed == 0xffffffff || localSize == 0xffffffff) {
      // A local Zip64 field holds both sizes.
      Zip64Values wanted{&size, &compressed, nullptr};
      // Both sizes are wanted even if only one field is all ones, so the field must hold at least
      // 16 bytes, uncompressed size first.
      if (readExtra(b + kLocalSize + nameSize, extraSize, wanted) != ExtraField::Ok) return mismatch("Zip64 field");
    }
    if (compressed != e.compressedSize) return mismatch("compressed size");
    if (size != e.size) return mismatch("size");
  }

  s.source = r.source.get();
  // Points into the entry list, which does not change once the archive is open.
  s.entry = &e;
  s.deflate = e.method == kMethodDeflate;
  s.produced = 0;
  s.crc = 0;
  const std::uint64_t dataAt = at + header;
  // The read may have gone past this entry's data into the next header; those bytes are left out.
  // In the 1164-byte example, 1124 follow a 40-byte header, but only 100 count, and nothing is
  // left to read from the file.
  const std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(got - header, e.compressedSize));
  s.bufferAt = static_cast<std::size_t>(header);
  s.bufferEnd = s.bufferAt + buffered;
  s.nextInput = dataAt + buffered;
  s.inputLeft = e.compressedSize - buffered;
  if (s.deflate) {
    // Negative window bits select raw deflate, as zip data has no zlib header or trailer. A reset
    // reuses the memory of the first deflated entry.
    const int rc = s.zsReady ? inflateReset(&s.zs) : inflateInit2(&s.zs, -MAX_WBITS);
    if (rc != Z_OK) {
      return fail(Error(fmt::format("zip: cannot start decompression: {}", s.zs.msg != nullptr ? s.zs.msg : "zlib")));
    }
    s.zsReady = true;
  }
  return ZipEntryReader(&s, s.generation);
}

// The source of the move is left without a state, so reading from it gives an error instead of
// taking bytes from the new owner.
ZipEntryReader::ZipEntryReader(ZipEntryReader&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), generation_(other.generation_) {}
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&& other) noexcept {
  state_ = std::exchange(other.state_, nullptr);
  generation_ = other.generation_;
  return *this;
}
// Frees nothing, as the state belongs to the ZipReader.
ZipEntryReader::~ZipEntryReader() = default;

Expected<std::size_t> ZipEntryReader::read(char* buffer, std::size_t n) {
  // The state is part of the ZipReader, which has to outlive its entry readers: the comparison
  // itself reads from it.
  if (state_ == nullptr || state_->generation != generation_) {
    return fail(Error("zip: the entry is no longer open"));
  }
  State& s = *state_;
  if (s.failure) return fail(*s.failure);
  // A request for 0 bytes also returns 0, so that result marks the end only when n was greater
  // than 0.
  if (s.done || n == 0) return 0;
  return s.deflate ? s.readDeflated(buffer, n) : s.readStored(buffer, n);
}

}  // namespace updater
