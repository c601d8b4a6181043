#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file_system.h"

// A reader of zip archives: stored and deflated entries, Zip64, data
// descriptors, an archive comment and data before the archive (a
// self-extractor's stub). It reads through fixed buffers, so memory does not
// grow with the size of an entry, and it trusts nothing: every offset and
// size is checked against the file before it is used, each entry's local
// header against its central one, and its content against the declared CRC-32
// and size. Encrypted entries and methods other than stored and deflate are
// refused with an error that says so.
namespace updater {

// Where the archive's bytes come from: a file, or memory (tests, fuzzing).
class ZipSource {
 public:
  virtual ~ZipSource() = default;
  virtual std::uint64_t size() const = 0;
  // Up to `n` bytes from `offset`; fewer only at the end of the source.
  virtual Expected<std::size_t> readAt(std::uint64_t offset, char* buffer, std::size_t n) = 0;
};

// A source over bytes in memory; the bytes must outlive it.
std::unique_ptr<ZipSource> memoryZipSource(const void* data, std::size_t size);

// An entry as the central directory describes it.
struct ZipEntry {
  // The name as the archive stores it ("/" and "\" both separate elements).
  std::string name;
  // The name ends with a separator, or the attributes mark a directory.
  bool isDirectory = false;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  // Where the local header lies, counted from the start of the zip data.
  std::uint64_t localHeaderOffset = 0;
  // The Unix mode (type and permission bits) when the archive was made on
  // Unix and records one.
  std::optional<std::uint32_t> unixMode;
};

class ZipReader;

// The content of one entry, decompressed. Valid until the reader opens
// another entry or ends.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&& other) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&& other) noexcept;
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;
  ~ZipEntryReader();

  // Up to `n` bytes of content (n > 0); 0 at the end, once the CRC-32 and
  // the size have been found right. Content beyond the declared size, a
  // damaged stream or a wrong CRC-32 or size is an error.
  Expected<std::size_t> read(char* buffer, std::size_t n);

 private:
  friend class ZipReader;
  struct State;
  ZipEntryReader(State* state, std::uint64_t generation) : state_(state), generation_(generation) {}
  State* state_ = nullptr;
  // Which opening of the reader's one entry state this reader belongs to.
  std::uint64_t generation_ = 0;
};

class ZipReader {
 public:
  // Opens the archive at `path` as given and reads its central directory.
  static Expected<ZipReader> open(const std::string& path, platform::FileSystem& fs = platform::systemFileSystem());
  // Reads the archive through a file the caller holds open, which must
  // outlive the reader and stays open after it.
  static Expected<ZipReader> open(platform::File& file);
  static Expected<ZipReader> open(std::unique_ptr<ZipSource> source);

  ZipReader(ZipReader&& other) noexcept;
  ZipReader& operator=(ZipReader&& other) noexcept;
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  // In the order of the central directory.
  const std::vector<ZipEntry>& entries() const;

  // Opens entries()[index] for reading; the entry reader of an earlier call
  // must no longer be used.
  Expected<ZipEntryReader> openEntry(std::size_t index);

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace updater
