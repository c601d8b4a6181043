/*
 * Reads and creates files without following a link at the last part of the path. Reading applies
 * the same test twice, by path before opening and by descriptor after, because the entry can
 * change between the two; only the second check speaks for the file that is read. Creating leaves
 * the existence test to open itself, then writes and flushes before reporting success.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>

#include "platform/os_error.h"
#include "platform/posix/fd_io.h"

namespace updater::platform {
namespace {

// Why an entry is not a regular file of at most `limit` bytes, if it is not.
std::optional<std::string> notRegular(const std::string& path, const struct stat& st, std::size_t limit) {
  if (S_ISLNK(st.st_mode)) return fmt::format("{} is a symbolic link, not a file", path);
  if (S_ISDIR(st.st_mode)) return fmt::format("{} is a folder, not a file", path);
  if (!S_ISREG(st.st_mode)) return fmt::format("{} is a named pipe, a socket or a device, not a file", path);
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return fmt::format("{} is {} bytes, longer than {} bytes", path, st.st_size, limit);
  }
  return std::nullopt;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // Runs after the return value is built, so this close cannot disturb the errno that lastOsError
  // reads.
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Expected<std::string> readRegularFile(const std::string& path, std::size_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(lastOsError("lstat", path));
  if (auto problem = notRegular(path, st, limit)) return fail(Error(*problem));
  // O_NONBLOCK: a pipe put in its place meanwhile opens at once rather than
  // waiting for a writer, and is refused below.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // O_NOFOLLOW reports ELOOP if a link took the place of the file after lstat; the message is
    // the same as from notRegular.
    if (errno == ELOOP) return fail(Error(fmt::format("{} is a symbolic link, not a file", path)));
    return fail(lastOsError("open", path));
  }
  if (::fstat(fd.get(), &st) != 0) return fail(lastOsError("stat", path));
  if (auto problem = notRegular(path, st, limit)) return fail(Error(*problem));
  // One byte beyond the limit tells a file that grew meanwhile.
  std::string content(limit + 1, '\0');
  std::size_t size = 0;
  while (size < content.size()) {
    const ssize_t got = ::read(fd.get(), content.data() + size, content.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(lastOsError("read", path));
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  // With a limit of 10 the buffer holds 11 bytes: a size of 10 passes, while 11 means there is
  // more than allowed.
  if (size > limit) return fail(Error(fmt::format("{} is longer than {} bytes", path, limit)));
  content.resize(size);
  return content;
}

Status writeNewFile(const std::string& path, std::string_view data, std::uint32_t mode) {
  const Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             static_cast<mode_t>(mode)));
  if (fd.get() < 0) return fail(lastOsError("open", path));
  if (!posix::writeAll(fd.get(), data.data(), data.size())) return fail(lastOsError("write", path));
  // A successful write may have reached only the page cache; fsync waits for the disk and reports
  // errors that show up on the way.
  if (::fsync(fd.get()) != 0) return fail(lastOsError("fsync", path));
  return {};
}

}  // namespace updater::platform
