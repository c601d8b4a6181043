#pragma once

#include "platform/file.h"
#include "platform/file_system.h"

// The operating system's file system; each platform defines the operations
// that differ. Internal to platform/.
namespace updater::platform {

class SystemFileSystem final : public FileSystem {
 public:
  Expected<FileInfo> stat(const std::string& path) override;
  Expected<FileInfo> lstat(const std::string& path) override;
  Expected<File> openRead(const std::string& path) override;
  Expected<File> openReadDenyWrite(const std::string& path) override;
  Expected<File> create(const std::string& path, std::uint32_t mode) override;
  Expected<File> createNew(const std::string& path, std::uint32_t mode) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;

  Status createDirectories(const std::string& path, std::uint32_t mode) override {
    return platform::createDirectories(path, mode);
  }
  Expected<std::vector<std::string>> listNames(const std::string& dir) override { return listDirectory(dir); }
  Expected<std::vector<DirEntry>> listEntries(const std::string& dir) override;
  Status removeTree(const std::string& path) override { return platform::removeTree(path); }
  Status flush(File& file) override;
  Status flushVolume(const std::string& path) override;

 private:
#ifdef _WIN32
  static Expected<File> open(const std::string& path, unsigned long access, unsigned long share,
                             unsigned long disposition, void* securityAttributes = nullptr);
#else
  static Expected<File> open(const std::string& path, int flags, unsigned mode);
#endif
};

// The final path of something that exists at the absolute `path`, links
// resolved; an error of kind NotFound when nothing is there.
Expected<std::string> finalPathOfExisting(const std::string& path);

// The rest of `from` into `to` through a fixed buffer, so that a large file
// never sits in memory whole; `copied` bytes came before. Returns the total.
Expected<std::uint64_t> copyThroughBuffer(File& from, File& to, std::uint64_t copied);

}  // namespace updater::platform
