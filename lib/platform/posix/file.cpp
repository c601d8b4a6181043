/*
 * Implements appending files and the directory and whole-file helpers on POSIX calls. An
 * AppendFile owns its descriptor, with -1 for closed: a move hands it over and close resets it, so
 * it is closed once. Failures are turned into errors from errno, which is why an error is built,
 * or errno saved, before any clean-up call that could change it.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/paths.h"
#include "platform/os_error.h"
#include "platform/posix/fd_io.h"

namespace updater::platform {

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    // Overwriting fd_ without closing it would leak the descriptor held so far. The self check
    // keeps a move onto itself from closing the file.
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

Expected<AppendFile> AppendFile::open(const std::string& path, Links links) {
  // O_APPEND makes the system go to the end of the file at each write, so data appended meanwhile
  // by another process is not overwritten.
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  if (links == Links::NoFollow) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return fail(lastOsError("open", path));
  AppendFile f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

bool AppendFile::isOpen() const { return fd_ >= 0; }

Status AppendFile::write(std::string_view data) {
  // A closed or moved-from object gives a plain EBADF error without a system call.
  if (fd_ < 0) return fail(osError("write", path_, EBADF));
  if (!posix::writeAll(fd_, data.data(), data.size())) return fail(lastOsError("write", path_));
  return {};
}

Status AppendFile::sync() {
  if (fd_ < 0) return fail(osError("sync", path_, EBADF));
  if (::fsync(fd_) != 0) return fail(lastOsError("sync", path_));
  return {};
}

void AppendFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status createDirectories(const std::string& path, std::uint32_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(osError("mkdir", path, ENOTDIR));
  }
  const std::string parent = paths::dir(path);
  // Parents come first: for /a/b/c with only /a present, the nested call makes /a/b, then c is
  // made below. A root or the current directory ends the recursion.
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = createDirectories(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // The stat below may change errno, and the reason to report is mkdir's.
    const int err = errno;
    // Another process may have made it in the meantime.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(osError("mkdir", path, err));
  }
  return {};
}

Expected<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(lastOsError("open", path));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that arrives before any data was read is no failure, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = lastOsError("read", path);
      ::close(fd);
      return fail(std::move(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Status writeFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(lastOsError("open", path));
  if (!posix::writeAll(fd, data.data(), data.size())) {
    Error e = lastOsError("write", path);
    ::close(fd);
    return fail(std::move(e));
  }
  // Some file systems report a failed write only at close, so its result decides success here.
  if (::close(fd) != 0) return fail(lastOsError("close", path));
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st {};
  // lstat examines the entry itself, so a symbolic link whose target is gone still counts as
  // existing.
  return ::lstat(path.c_str(), &st) == 0;
}

Status makeExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(lastOsError("stat", path));
  // Execute wherever read is allowed: r-- becomes r-x.
  const mode_t mode = st.st_mode | ((st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2);
  // Shifting by 2 turns a read bit (4) into the execute bit (1) of the same class: 0640 becomes
  // 0750. The mask drops the file type, which st_mode also holds.
  if (::chmod(path.c_str(), mode & 07777) != 0) return fail(lastOsError("chmod", path));
  return {};
}

Status removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // remove_all does not count a missing path as an error, so removing what is not there succeeds.
  if (ec) return fail(osError("remove", path, ec.value()));
  return {};
}

}  // namespace updater::platform

namespace updater::platform {

Status createPrivateDirectory(const std::string& path) {
  // The mode is given at creation, so the directory is at no moment open to others. mkdir fails
  // when anything is at the path, which createUniqueDirectory relies on to try another number.
  if (::mkdir(path.c_str(), 0700) != 0) return fail(lastOsError("mkdir", path));
  return {};
}

}  // namespace updater::platform

#include <dirent.h>

#include <algorithm>

namespace updater::platform {

Expected<std::vector<std::string>> listDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(lastOsError("open", dir));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // readdir gives names in no fixed order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace updater::platform
