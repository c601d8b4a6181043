#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/file_system.h"

namespace updater::testing {

enum class FsOp {
  Stat,
  Lstat,
  OpenRead,
  OpenReadDenyWrite,
  Create,
  CreateNew,
  Rename,
  Remove,
  CreateDirectories,
  ListNames,
  RemoveTree,
  Flush,
  FlushVolume
};

// The system's file system with failures on demand: each operation on a
// matching path first consults the faults, then does the real thing.
// A pattern matches a path that equals it or ends with a separator and it
// ("KALDO.exe" matches every KALDO.exe; "sub/a.txt" with the native
// separator matches that file). A rename is matched by its source.
// Listing a directory counts as ListNames on it, and its entries are
// examined as Lstat of their paths. Several threads may use it at once (the
// zip writer's); an action runs while it holds the others back.
class FaultyFileSystem : public platform::FileSystem {
 public:
  // The next `times` calls of `op` on a matching path fail with `error`
  // (every call when `times` is negative) and change nothing.
  void fail(FsOp op, std::string pattern, int times, Error error);
  // The same with an error "<op> <path>: injected failure".
  void fail(FsOp op, std::string pattern, int times = -1);
  // Runs `action` once, right before the next call of `op` on a matching
  // path does anything: another program acting at that moment.
  void before(FsOp op, std::string pattern, std::function<void()> action);
  // How often `op` was called on a matching path, failures included.
  int calls(FsOp op, const std::string& pattern) const;
  // Every call so far, in order, failures included (a flush names the
  // file's path).
  const std::vector<std::pair<FsOp, std::string>>& history() const { return log_; }
  // The place in the history of the first call of `op` on a matching path;
  // history().size() when there is none.
  std::size_t indexOf(FsOp op, const std::string& pattern) const;
  // What was not yet durable below `dir` before call number `before` of the
  // history: every file created below it (and not deleted again) must have
  // been flushed after its creation, and flushVolume called on `dir`, a
  // folder that holds it or a path below it after the last of those. Empty
  // when all was; else the first thing missing, for the failure message.
  std::string notDurableBefore(const std::string& dir, std::size_t before) const;

  Expected<platform::FileInfo> stat(const std::string& path) override;
  Expected<platform::FileInfo> lstat(const std::string& path) override;
  Expected<platform::File> openRead(const std::string& path) override;
  Expected<platform::File> openReadDenyWrite(const std::string& path) override;
  Expected<platform::File> create(const std::string& path, std::uint32_t mode) override;
  Expected<platform::File> createNew(const std::string& path, std::uint32_t mode) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Status createDirectories(const std::string& path, std::uint32_t mode) override;
  Expected<std::vector<std::string>> listNames(const std::string& dir) override;
  // A ListNames fault on the directory fails the listing; an Lstat fault on
  // an entry's path makes that entry one that cannot be examined.
  Expected<std::vector<platform::DirEntry>> listEntries(const std::string& dir) override;
  Status removeTree(const std::string& path) override;
  Status flush(platform::File& file) override;
  Status flushVolume(const std::string& path) override;

 private:
  struct Fault {
    FsOp op;
    std::string pattern;
    int remaining;
    Error error;
  };
  // The injected error for this call, if any; records the call.
  std::optional<Error> check(FsOp op, const std::string& path);

  platform::FileSystem& real_ = platform::systemFileSystem();
  struct Action {
    FsOp op;
    std::string pattern;
    std::function<void()> run;
  };
  std::vector<Fault> faults_;
  std::vector<Action> actions_;
  std::vector<std::pair<FsOp, std::string>> log_;
  // Recursive: an action may use this file system itself.
  mutable std::recursive_mutex mutex_;
};

bool pathMatches(const std::string& path, const std::string& pattern);

}  // namespace updater::testing
