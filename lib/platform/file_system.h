#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The file-system operations of the install engine. Paths are UTF-8 and are
// handed to the system as given: the engine passes them through longPath
// first, so on Windows they may begin with \\?\.
//
// Errors are the system's, in Go's form: "<op> <path>: <system text>" (a
// rename names both paths), with the code and its kind; a stat of a path
// where nothing exists (file not found, path not found, network path not
// found) fails with ErrorKind::NotFound.
namespace updater::platform {

class SystemFileSystem;

enum class EntryKind { File, Directory, Symlink, Other };

struct FileInfo {
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  // Permission bits on Linux; 0 on Windows.
  std::uint32_t mode = 0;

  bool isDirectory() const { return kind == EntryKind::Directory; }
};

// An entry of a directory listing: its name, and what lstat says of it or
// why it could not be examined.
struct DirEntry {
  std::string name;
  Expected<FileInfo> info;
};

// An open file, closed with the object.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const;
  const std::string& path() const { return path_; }

  // Up to `n` bytes from the current position; 0 at the end of the file.
  Expected<std::size_t> read(char* buffer, std::size_t n);
  // Up to `n` bytes from `offset`; 0 at or beyond the end. The current
  // position afterwards is unspecified.
  Expected<std::size_t> readAt(std::uint64_t offset, char* buffer, std::size_t n);
  // All of `data` at the current position.
  Status write(std::string_view data);
  // All of `data` at `offset`, the file growing as needed; for a writer
  // that goes back to fill in what it learns later. The current position
  // afterwards is unspecified.
  Status writeAt(std::uint64_t offset, std::string_view data);
  // Makes the file `size` bytes long: cut there, or grown with zero bytes.
  Status resize(std::uint64_t size);
  Expected<std::uint64_t> size();
  // The permission bits of the open file (Linux); 0 on Windows.
  Expected<std::uint32_t> permissionBits();
  // Sets the permission bits exactly, the umask aside (Linux); nothing on
  // Windows, whose files have no such bits.
  Status setPermissionBits(std::uint32_t bits);
  // What was opened: a regular file, a folder, or something else (a FIFO,
  // a socket, a device), which a copy must never read.
  Expected<EntryKind> kind();
  // Closes the file and reports a failure to do so; the destructor closes
  // silently.
  Status close();

 private:
  friend class SystemFileSystem;
  friend Expected<std::uint64_t> copyData(File& from, File& to);
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::string path_;
};

// Copies `from` from its current position to its end into `to` at its
// current position, as a stream through a fixed buffer (on Linux in the
// kernel where it can); returns the number of bytes copied.
Expected<std::uint64_t> copyData(File& from, File& to);

// The system's operations behind a seam: the engine receives a FileSystem,
// and tests hand it one that fails where they want it to.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // What is at `path`, following symbolic links.
  virtual Expected<FileInfo> stat(const std::string& path) = 0;
  // What is at `path` itself, a symbolic link (or junction) not followed.
  virtual Expected<FileInfo> lstat(const std::string& path) = 0;
  // For reading; other processes may read, write, rename and delete the
  // file meanwhile (Windows sharing). On Linux a FIFO opens without waiting
  // for a writer, so that File::kind can refuse it.
  virtual Expected<File> openRead(const std::string& path) = 0;
  // For reading what nobody may change while it is open: on Windows others
  // may only read the file (FILE_SHARE_READ), so writing to it, renaming it
  // and deleting it fail with a sharing violation until it is closed, and so
  // does this open while another handle may write or delete it. On Linux,
  // which has no such sharing, the descriptor stays on the file it opened
  // whatever is renamed over or removed at the path, though a writer to that
  // same file is not stopped; a symbolic link at `path` is refused.
  virtual Expected<File> openReadDenyWrite(const std::string& path) = 0;
  // For reading and writing, created when missing, truncated when present,
  // with permission `mode` less the umask on Linux and ordinary attributes on
  // Windows (never read-only). On Linux a symbolic link at `path` is refused,
  // never followed. Other processes may read the file meanwhile.
  virtual Expected<File> create(const std::string& path, std::uint32_t mode = 0666) = 0;
  // For writing, a file that did not exist and that only its owner may use,
  // for a program that will run from a folder that others can write to.
  // Fails with AlreadyExists when anything, a symbolic link included, is at
  // `path`. Linux: O_EXCL and O_NOFOLLOW, permission `mode` less the umask;
  // Windows: CREATE_NEW with the protected access list of the owner, SYSTEM
  // and the Administrators, and no sharing while it is open.
  virtual Expected<File> createNew(const std::string& path, std::uint32_t mode) = 0;
  // Moves a file or directory to `to` in the same volume, replacing a file
  // already there (MoveFileExW with MOVEFILE_REPLACE_EXISTING). A running
  // executable can be moved this way on Windows.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Removes a file; failing that, removes `path` as an empty directory. A
  // file with the read-only attribute has it cleared and is deleted again.
  virtual Status remove(const std::string& path) = 0;
  // Creates the directory and every missing parent (permission `mode` on
  // Linux); success when it exists already.
  virtual Status createDirectories(const std::string& path, std::uint32_t mode = 0755) = 0;
  // The names in a directory, "." and ".." left out, in byte order.
  virtual Expected<std::vector<std::string>> listNames(const std::string& dir) = 0;
  // The same with each entry examined like lstat; cheaper than listing and
  // then examining path by path (the system looks up one name in the open
  // directory, or the listing already describes the entry).
  virtual Expected<std::vector<DirEntry>> listEntries(const std::string& dir) = 0;
  // Removes `path` and everything below it, without following links;
  // success when nothing is there.
  virtual Status removeTree(const std::string& path) = 0;

  // A power cut must not leave a file that was reported written empty or
  // cut short. Every file the engine writes to keep goes through flush
  // while it is open, and the folder that received such files through
  // flushVolume before anything reports them safe; only after both is the
  // data on the disk. Each platform splits the work its cheapest sound
  // way: Windows flushes each file here (FlushFileBuffers), Linux only
  // starts its write-back here and waits for all of it at once in
  // flushVolume.
  virtual Status flush(File& file) = 0;
  // Returns once what was written to the file system that holds `path`
  // (the files and the folder entries that name them) is on the disk:
  // syncfs on Linux; nothing left to do on Windows.
  virtual Status flushVolume(const std::string& path) = 0;
};

// The operating system's file system.
FileSystem& systemFileSystem();

// The whole content of a small file (a record, a signature), read through
// `fs`; a file of more than `limit` bytes is refused before it fills the
// memory.
Expected<std::string> readSmallFile(FileSystem& fs, const std::string& path, std::size_t limit);

// The absolute form of a path: the system's full-path resolution (relative
// paths against the current directory, "" as the current directory), then
// cleaned lexically. Links are not resolved.
Expected<std::string> absolutePath(const std::string& path);

// Whether the system's file names ignore letter case (Windows) or not:
// "KALDO.exe" and "kaldo.exe" name one file there, two on Linux.
bool fileNamesIgnoreCase();
// Whether two names of one folder name the same entry by that rule.
bool sameFileName(std::string_view a, std::string_view b);

// What `path` reaches: its absolute, clean form with the longest leading
// part that exists resolved through symbolic links and junctions to its
// final path (realpath on Linux; GetFinalPathNameByHandleW on Windows, the
// \\?\ prefix dropped), and the elements that do not exist yet appended as
// they stand. Two paths that reach the same folder give the same text (on
// Windows, up to the letter case of elements that do not exist yet), so
// folders can be compared as what they are rather than as typed. Fails only
// when an existing part cannot be resolved (no access, a loop of links).
Expected<std::string> resolvedPath(const std::string& path);

enum class WalkStep { Continue, SkipDirectory };

// Called for the start and every entry below it. `path` is the start path,
// or the parent's path joined with the entry's name. `info` is what lstat
// gave, absent when the entry could not be examined; `error` says why it
// could not be examined or, for a directory, why it could not be read (the
// walk then does not enter it). The visitor's error ends the walk and is its
// result; SkipDirectory leaves out a directory (given for a file: the rest of
// its directory).
using WalkVisitor =
    std::function<Expected<WalkStep>(const std::string& path, const FileInfo* info, const Error* error)>;

// Visits `root`, then depth-first each directory before its entries, the
// entries of a directory in byte order of their names, never following a
// symbolic link (the start included).
Status walk(FileSystem& fs, const std::string& root, const WalkVisitor& visit);

}  // namespace updater::platform
