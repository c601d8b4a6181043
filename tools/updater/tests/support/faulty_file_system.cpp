/*
 * Wraps a real file system so that a test can make chosen calls fail, run an action just before a
 * call, and look back at the order of calls. Every operation first passes through check, which
 * logs it, runs a waiting action and then looks for a fault; only without a fault does the call
 * reach the real file system. The log thus holds failed calls as well, and positions in it serve
 * as moments in time for the ordering queries.
 */
#include "support/faulty_file_system.h"

#include <algorithm>

#include "base/paths.h"

namespace updater::testing {
namespace {

// Used only in the text of faults given without an error. Different ways of opening, and listing a
// directory, share "open", so that text does not tell them apart.
const char* opName(FsOp op) {
  switch (op) {
    case FsOp::Stat: return "stat";
    case FsOp::Lstat: return "lstat";
    case FsOp::OpenRead: return "open";
    case FsOp::OpenReadDenyWrite: return "open";
    case FsOp::Create: return "open";
    case FsOp::CreateNew: return "open";
    case FsOp::Rename: return "rename";
    case FsOp::Remove: return "remove";
    case FsOp::CreateDirectories: return "mkdir";
    case FsOp::ListNames: return "open";
    case FsOp::RemoveTree: return "remove";
    case FsOp::Flush: return "flush";
    case FsOp::FlushVolume: return "syncfs";
  }
  return "?";
}

}  // namespace

bool pathMatches(const std::string& path, const std::string& pattern) {
  // A pattern is a whole path or its last components. With '/' as separator, "b.txt" matches
  // "/a/b.txt" but not "/a/ab.txt", because a separator must stand right before the match.
  if (path == pattern) return true;
  return path.size() > pattern.size() && path.ends_with(pattern) &&
         path[path.size() - pattern.size() - 1] == paths::kSeparator;
}

std::size_t FaultyFileSystem::indexOf(FsOp op, const std::string& pattern) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < log_.size(); ++i) {
    if (log_[i].first == op && pathMatches(log_[i].second, pattern)) return i;
  }
  // No match gives the log's length, a position after all calls so far. A test that compares
  // positions should first make sure that the call happened.
  return log_.size();
}

// Returns an empty text when all is durable, otherwise the reason why not. Each file created below
// dir and kept needs a flush of its own, and after the last of these a volume flush, all before
// the given log position.
std::string FaultyFileSystem::notDurableBefore(const std::string& dir, std::size_t before) const {
  std::lock_guard lock(mutex_);
  const std::string below = dir + paths::kSeparator;
  std::size_t lastFlush = 0;
  bool wrote = false;
  for (std::size_t i = 0; i < before && i < log_.size(); ++i) {
    const auto& [op, path] = log_[i];
    if (op != FsOp::Create || !path.starts_with(below)) continue;
    // A file deleted again (a probe) holds nothing to keep.
    std::size_t flushed = i + 1;
    bool removed = false;
    // Searches for the first flush of the same path after its creation. Arriving at the limit
    // means there was none, unless a removal on the way takes the file out of the account.
    for (; flushed < before; ++flushed) {
      const auto& [laterOp, laterPath] = log_[flushed];
      if (laterPath != path) continue;
      if (laterOp == FsOp::Flush) break;
      if (laterOp == FsOp::Remove) removed = true;
    }
    if (removed) continue;
    wrote = true;
    if (flushed >= before) return "not flushed: " + path;
    // With creations at 0 and 2 and their flushes at 1 and 3, this ends as 3, and only a volume
    // flush from position 4 on counts.
    lastFlush = std::max(lastFlush, flushed);
  }
  if (!wrote) return {};
  for (std::size_t i = lastFlush + 1; i < before && i < log_.size(); ++i) {
    const auto& [op, path] = log_[i];
    // Any path of the file system will do: the whole of it is flushed.
    if (op == FsOp::FlushVolume &&
        (path == dir || dir.starts_with(path + paths::kSeparator) || path.starts_with(below))) {
      return {};
    }
  }
  return "no flushVolume of " + dir + " after its files";
}

void FaultyFileSystem::fail(FsOp op, std::string pattern, int times, Error error) {
  std::lock_guard lock(mutex_);
  // A positive count is used up by matching calls, zero never fires, and a negative count fires
  // without end.
  faults_.push_back({op, std::move(pattern), times, std::move(error)});
}

void FaultyFileSystem::fail(FsOp op, std::string pattern, int times) {
  std::lock_guard lock(mutex_);
  // The path of the call goes into the text when the fault fires.
  faults_.push_back({op, std::move(pattern), times, Error("")});
}

int FaultyFileSystem::calls(FsOp op, const std::string& pattern) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& [o, path] : log_) {
    if (o == op && pathMatches(path, pattern)) ++n;
  }
  return n;
}

void FaultyFileSystem::before(FsOp op, std::string pattern, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  actions_.push_back({op, std::move(pattern), std::move(action)});
}

std::optional<Error> FaultyFileSystem::check(FsOp op, const std::string& path) {
  std::lock_guard lock(mutex_);
  // Logged before the action and the fault, so that a call made to fail still counts in calls and
  // indexOf.
  log_.emplace_back(op, path);
  for (auto it = actions_.begin(); it != actions_.end(); ++it) {
    if (it->op != op || !pathMatches(path, it->pattern)) continue;
    // Taken out of the list before it runs, so an action fires once. Erasing also invalidates the
    // iterator, which is why the loop ends after one action; a second one for the same path waits
    // for the next call.
    const auto action = std::move(it->run);
    actions_.erase(it);
    action();
    break;
  }
  for (auto& f : faults_) {
    // The first fault that still has firings left decides, in the order they were added. A used-up
    // one is passed over, so two faults on one path can fail successive calls with different
    // errors.
    if (f.op != op || f.remaining == 0 || !pathMatches(path, f.pattern)) continue;
    if (f.remaining > 0) --f.remaining;
    return f.error.message().empty() ? Error(std::string(opName(op)) + " " + path + ": injected failure") : f.error;
  }
  return std::nullopt;
}

Expected<platform::FileInfo> FaultyFileSystem::stat(const std::string& path) {
  // The namespace has to be written out, because the member functions named fail hide the free
  // function.
  if (auto e = check(FsOp::Stat, path)) return updater::fail(*e);
  return real_.stat(path);
}

Expected<platform::FileInfo> FaultyFileSystem::lstat(const std::string& path) {
  if (auto e = check(FsOp::Lstat, path)) return updater::fail(*e);
  return real_.lstat(path);
}

Expected<platform::File> FaultyFileSystem::openRead(const std::string& path) {
  if (auto e = check(FsOp::OpenRead, path)) return updater::fail(*e);
  return real_.openRead(path);
}

Expected<platform::File> FaultyFileSystem::openReadDenyWrite(const std::string& path) {
  if (auto e = check(FsOp::OpenReadDenyWrite, path)) return updater::fail(*e);
  return real_.openReadDenyWrite(path);
}

Expected<platform::File> FaultyFileSystem::create(const std::string& path, std::uint32_t mode) {
  if (auto e = check(FsOp::Create, path)) return updater::fail(*e);
  return real_.create(path, mode);
}

Expected<platform::File> FaultyFileSystem::createNew(const std::string& path, std::uint32_t mode) {
  if (auto e = check(FsOp::CreateNew, path)) return updater::fail(*e);
  return real_.createNew(path, mode);
}

Status FaultyFileSystem::rename(const std::string& from, const std::string& to) {
  // Faults and actions are matched against the source path; the target is neither compared nor
  // logged.
  if (auto e = check(FsOp::Rename, from)) return updater::fail(*e);
  return real_.rename(from, to);
}

Status FaultyFileSystem::remove(const std::string& path) {
  if (auto e = check(FsOp::Remove, path)) return updater::fail(*e);
  return real_.remove(path);
}

Status FaultyFileSystem::createDirectories(const std::string& path, std::uint32_t mode) {
  if (auto e = check(FsOp::CreateDirectories, path)) return updater::fail(*e);
  return real_.createDirectories(path, mode);
}

Expected<std::vector<std::string>> FaultyFileSystem::listNames(const std::string& dir) {
  if (auto e = check(FsOp::ListNames, dir)) return updater::fail(*e);
  return real_.listNames(dir);
}

Expected<std::vector<platform::DirEntry>> FaultyFileSystem::listEntries(const std::string& dir) {
  // Shares its operation with listNames, so a fault or count for ListNames covers both.
  if (auto e = check(FsOp::ListNames, dir)) return updater::fail(*e);
  auto entries = real_.listEntries(dir);
  if (!entries) return entries;
  for (platform::DirEntry& entry : *entries) {
    // Each entry is checked as an Lstat of its full path. A fault there spoils only that entry's
    // info, while the listing itself succeeds.
    if (auto e = check(FsOp::Lstat, paths::join({dir, entry.name}))) entry.info = updater::fail(*e);
  }
  return entries;
}

Status FaultyFileSystem::removeTree(const std::string& path) {
  if (auto e = check(FsOp::RemoveTree, path)) return updater::fail(*e);
  return real_.removeTree(path);
}

Status FaultyFileSystem::flush(platform::File& file) {
  // The file is known by its path, which is how notDurableBefore pairs a flush with the creation.
  if (auto e = check(FsOp::Flush, file.path())) return updater::fail(*e);
  return real_.flush(file);
}

Status FaultyFileSystem::flushVolume(const std::string& path) {
  if (auto e = check(FsOp::FlushVolume, path)) return updater::fail(*e);
  return real_.flushVolume(path);
}

}  // namespace updater::testing
