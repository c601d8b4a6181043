#include "platform/file_system.h"
#include "platform/system_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/paths.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/posix/fd_io.h"
#include "platform/process.h"

namespace updater::platform {

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)close(); }

bool File::isOpen() const { return fd_ >= 0; }

Expected<std::size_t> File::read(char* buffer, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(lastOsError("read", path_));
  }
}

Expected<std::size_t> File::readAt(std::uint64_t offset, char* buffer, std::size_t n) {
  for (;;) {
    const ssize_t got = ::pread(fd_, buffer, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(lastOsError("read", path_));
  }
}

Status File::write(std::string_view data) {
  if (!posix::writeAll(fd_, data.data(), data.size())) return fail(lastOsError("write", path_));
  return {};
}

Status File::writeAt(std::uint64_t offset, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(lastOsError("write", path_));
    p += n;
    left -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status File::resize(std::uint64_t size) {
  for (;;) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) return {};
    if (errno != EINTR) return fail(lastOsError("truncate", path_));
  }
}

Expected<std::uint64_t> File::size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(lastOsError("stat", path_));
  return static_cast<std::uint64_t>(st.st_size);
}

Expected<std::uint32_t> File::permissionBits() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(lastOsError("stat", path_));
  return static_cast<std::uint32_t>(st.st_mode & 07777);
}

Status File::setPermissionBits(std::uint32_t bits) {
  if (::fchmod(fd_, static_cast<mode_t>(bits & 07777)) != 0) return fail(lastOsError("chmod", path_));
  return {};
}

Expected<EntryKind> File::kind() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(lastOsError("stat", path_));
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  return EntryKind::Other;
}

Status File::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return fail(lastOsError("close", path_));
  return {};
}

Expected<std::uint64_t> copyData(File& from, File& to) {
  std::uint64_t copied = 0;
  // In the kernel first: no copy through user memory, and a clone where the
  // file system can make one.
  for (;;) {
    const ssize_t n = ::copy_file_range(from.fd_, nullptr, to.fd_, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) return copied;
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // Not between these two files (other file systems, special files):
    // the plain way from where the kernel stopped.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) break;
    return fail(lastOsError("copy", from.path_));
  }
  return copyThroughBuffer(from, to, copied);
}

namespace {

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::File;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::Symlink;
  } else {
    info.kind = EntryKind::Other;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  return info;
}

}  // namespace

Expected<FileInfo> SystemFileSystem::stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(lastOsError("stat", path));
  return infoOf(st);
}

Expected<FileInfo> SystemFileSystem::lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(lastOsError("lstat", path));
  return infoOf(st);
}

// O_NONBLOCK: opening a FIFO would otherwise wait for a writer, forever
// if none comes; reads of regular files ignore it.
Expected<File> SystemFileSystem::openRead(const std::string& path) { return open(path, O_RDONLY | O_NONBLOCK, 0); }

Expected<File> SystemFileSystem::openReadDenyWrite(const std::string& path) {
  return open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
}

Expected<File> SystemFileSystem::create(const std::string& path, std::uint32_t mode) {
  return open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, static_cast<mode_t>(mode));
}

Expected<File> SystemFileSystem::createNew(const std::string& path, std::uint32_t mode) {
  return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
}

Status SystemFileSystem::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    return fail(osError("rename", from, to, err));
  }
  return {};
}

Status SystemFileSystem::remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir of a file says ENOTDIR: then unlink's error is the real one.
  if (errno != ENOTDIR) err = errno;
  return fail(osError("remove", path, err));
}

Expected<std::vector<DirEntry>> SystemFileSystem::listEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(lastOsError("open", dir));
  const int fd = ::dirfd(d);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Relative to the open directory: one name to look up, not the path.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entries.push_back({name, infoOf(st)});
    } else {
      entries.push_back({name, fail(lastOsError("lstat", paths::join({dir, name})))});
    }
  }
  // A listing cut short is an error, not a smaller folder.
  const int stopped = errno;
  ::closedir(d);
  if (stopped != 0) return fail(osError("readdir", dir, stopped));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Status SystemFileSystem::flush(File& file) {
  // Only a start: the write-back of this file overlaps the copies that
  // follow, and flushVolume waits for all of them in one call instead of a
  // journal commit per file. A file system that cannot start it early
  // still writes it in flushVolume, so a failure here changes nothing.
  (void)::sync_file_range(file.fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  return {};
}

Status SystemFileSystem::flushVolume(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(lastOsError("open", path));
  // Since Linux 5.8 syncfs also reports write-back errors of the file
  // system, which is what makes it a sound last step.
  const int synced = ::syncfs(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return fail(osError("syncfs", path, err));
  return {};
}

Expected<File> SystemFileSystem::open(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return fail(lastOsError("open", path));
  File f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

bool fileNamesIgnoreCase() { return false; }

Expected<std::string> finalPathOfExisting(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(lastOsError("realpath", path));
  std::string text(resolved);
  std::free(resolved);
  return text;
}

Expected<std::string> absolutePath(const std::string& path) {
  if (paths::isAbs(path)) return paths::clean(path);
  auto cwd = currentDirectory();
  if (!cwd) return fail(cwd.error());
  return paths::join({*cwd, path});
}

}  // namespace updater::platform
