#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace updater::platform {

// A file opened for appending only, created when missing, never truncated,
// with read and write sharing so that other processes can append to it at
// the same time. Every write goes to the end of the file in one call.
class AppendFile {
 public:
  enum class Links { Follow, NoFollow };

  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // NoFollow refuses a symbolic link at the path (Linux; files under
  // predictable names in a shared temporary folder). Windows ignores it.
  static Expected<AppendFile> open(const std::string& path, Links links = Links::Follow);

  bool isOpen() const;
  const std::string& path() const { return path_; }
  Status write(std::string_view data);
  // Flushes the file's data to the disk.
  Status sync();
  void close();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::string path_;
};

// Creates a directory and every missing parent (permission `mode` on Linux);
// success when it exists.
Status createDirectories(const std::string& path, std::uint32_t mode = 0755);

// Whole-file helpers, used by tests and small files.
Expected<std::string> readFile(const std::string& path);
Status writeFile(const std::string& path, std::string_view data);
bool pathExists(const std::string& path);
// The names in a folder ("." and ".." left out), in name order.
Expected<std::vector<std::string>> listDirectory(const std::string& dir);
// Creates one directory that only its owner may use: on Linux mode 0700; on
// Windows a protected access list that grants the owner, SYSTEM and the
// Administrators full control and nobody else anything, inherited by what
// is created inside. Fails with AlreadyExists when something is there.
Status createPrivateDirectory(const std::string& path);
// Creates a new private directory in `parent` named prefix + a random
// decimal number, one that did not exist before; returns its path.
Expected<std::string> createUniqueDirectory(const std::string& parent, std::string_view prefix);
// The same in the temporary folder; fails when there is none.
Expected<std::string> createUniqueTempDirectory(std::string_view prefix);
Status removeTree(const std::string& path);
// Linux: lets whoever may read the file also run it (a program copied by
// the updater). Windows has no such bit: nothing to do.
Status makeExecutable(const std::string& path);

}  // namespace updater::platform
