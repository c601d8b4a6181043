#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_system.h"

// A writer of zip archives that the updater's reader takes: stored and
// deflated entries (raw deflate through zlib), UTF-8 names (flag bit 11),
// Unix modes, Zip64 where sizes, offsets or counts need it. The same inputs
// make the same bytes: entries in the order of their names, one fixed time
// stamp (1980-01-01 00:00) and no extra fields that carry times or owners.
// Files are compressed in pieces of 1 MiB on several threads while one
// thread writes them out in order, so memory stays small whatever the
// size of a file; the pieces of one file form one deflate stream (each
// starts with the 32 KiB before it as its dictionary).
namespace updater {

// An entry to be written.
struct ZipInput {
  // Elements separated by "/", UTF-8; a folder's name ends with "/".
  std::string name;
  // The file whose content the entry holds; empty for a folder.
  std::string path;
  // The file's size when it was listed. A file found at another size while
  // it is read fails the archive: it changed while being packed.
  std::uint64_t size = 0;
  // Mode 0755 rather than 0644 (a program); folders are 0755 in any case.
  bool executable = false;
  // The lengths of the pieces the file is cut into, in order, adding up to
  // `size`: each is compressed on its own, so that its bytes in the archive
  // inflate alone (a piece that deflate does not make smaller is written as
  // stored deflate blocks); a file that deflate does not make smaller as a
  // whole is stored as it is. Empty: the file is one deflate stream.
  std::vector<std::uint32_t> pieces;

  bool isFolder() const { return !name.empty() && name.back() == '/'; }
};

// Every folder and file below `folder` (not the folder itself) as inputs,
// named relative to it. Executable files are those with an executable bit
// (Linux). A symbolic link or junction, or anything that is neither a file
// nor a folder, is refused with an error that names it, and so is an entry
// that cannot be examined or a folder that cannot be read.
Expected<std::vector<ZipInput>> listZipInputs(const std::string& folder,
                                              platform::FileSystem& fs = platform::systemFileSystem());

struct ZipWriteOptions {
  // zlib's compression level, 1 to 9.
  int level = 6;
  // Threads that compress; 0: one per processor core.
  unsigned threads = 0;
  // Zip64 records for every entry and for the end, as a huge archive has
  // them (tests).
  bool forceZip64 = false;
};

// Where the pieces of a file that was cut into pieces lie in the archive.
struct WrittenPiece {
  std::uint64_t offset = 0;            // of its first byte, from the archive's start
  std::uint32_t compressedLength = 0;  // its bytes in the archive
  // The bytes are the piece as it is (a stored entry), not deflate data.
  bool raw = false;
};
struct WrittenEntry {
  std::string name;
  std::vector<WrittenPiece> pieces;  // empty for a file not cut into pieces
};

// Writes the inputs as a new archive at `archive` (created, or truncated),
// sorted by name (byte order, so a folder comes before what it holds). An
// entry is deflated unless that does not make it smaller; then it is
// stored. Two inputs of one name, a name that is empty or longer than a
// zip can hold, a file that cannot be read or that changes size, and a
// failing write stop the writing with an error; the file then holds part of
// an archive, and removing it is the caller's business.
Status writeZip(const std::string& archive, std::vector<ZipInput> inputs, const ZipWriteOptions& options = {},
                platform::FileSystem& fs = platform::systemFileSystem());
// The same, and where each entry's pieces went, in the order of the entries
// in the archive.
Expected<std::vector<WrittenEntry>> writeZipWithLayout(const std::string& archive, std::vector<ZipInput> inputs,
                                                       const ZipWriteOptions& options = {},
                                                       platform::FileSystem& fs = platform::systemFileSystem());

// Deflate's stored blocks holding `data`, the last of them final when
// `last` is set: the form of a piece that deflate does not make smaller.
std::string storedDeflateBlocks(std::string_view data, bool last);

}  // namespace updater
