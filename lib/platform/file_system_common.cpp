#include "platform/file_system.h"

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "base/paths.h"
#include "platform/system_file_system.h"
#include "platform/unicode.h"

namespace updater::platform {

Expected<std::uint64_t> copyThroughBuffer(File& from, File& to, std::uint64_t copied) {
  constexpr std::size_t kBuffer = std::size_t{1} << 20;
  const auto buffer = std::make_unique<char[]>(kBuffer);
  for (;;) {
    auto got = from.read(buffer.get(), kBuffer);
    if (!got) return fail(got.error());
    if (*got == 0) return copied;
    if (auto written = to.write(std::string_view(buffer.get(), *got)); !written) return fail(written.error());
    copied += *got;
  }
}

namespace {

// Continue, or SkipDirectory: for a directory, that it was left out; for a
// file, that the rest of its directory is to be left out.
Expected<WalkStep> walkEntry(FileSystem& fs, const std::string& path, const FileInfo& info, const WalkVisitor& visit) {
  if (!info.isDirectory()) return visit(path, &info, nullptr);
  auto entries = fs.listEntries(path);
  auto step = visit(path, &info, entries ? nullptr : &entries.error());
  // An unreadable directory is not entered.
  if (!step || *step == WalkStep::SkipDirectory || !entries) return step;
  for (const DirEntry& entry : *entries) {
    const std::string child = paths::join({path, entry.name});
    const Expected<FileInfo>& childInfo = entry.info;
    if (!childInfo) {
      auto seen = visit(child, nullptr, &childInfo.error());
      if (!seen) return seen;
      continue;
    }
    auto walked = walkEntry(fs, child, *childInfo, visit);
    if (!walked) return walked;
    if (*walked == WalkStep::SkipDirectory && !childInfo->isDirectory()) return WalkStep::SkipDirectory;
  }
  return WalkStep::Continue;
}

}  // namespace

Expected<std::string> readSmallFile(FileSystem& fs, const std::string& path, std::size_t limit) {
  auto file = fs.openRead(path);
  if (!file) return fail(file.error());
  // One byte beyond the limit tells a file that is too long.
  std::string content(limit + 1, '\0');
  std::size_t size = 0;
  while (size < content.size()) {
    auto got = file->read(content.data() + size, content.size() - size);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    size += *got;
  }
  if (size > limit) return fail(fmt::format("read {}: longer than {} bytes", path, limit));
  content.resize(size);
  return content;
}

bool sameFileName(std::string_view a, std::string_view b) {
  return fileNamesIgnoreCase() ? equalFold(a, b) : a == b;
}

Expected<std::string> resolvedPath(const std::string& path) {
  auto absolute = absolutePath(path);
  if (!absolute) return absolute;
  // The elements that do not exist, nearest the end first.
  std::vector<std::string> missing;
  for (std::string existing = *absolute;;) {
    auto found = finalPathOfExisting(existing);
    if (found) {
      std::string resolved = std::move(*found);
      for (auto element = missing.rbegin(); element != missing.rend(); ++element) {
        resolved = paths::join({resolved, *element});
      }
      return paths::clean(resolved);
    }
    if (!errorIs(found.error(), ErrorKind::NotFound)) return fail(found.error());
    const std::string parent = paths::dir(existing);
    // Not even the root is there (a drive that does not exist).
    if (parent == existing || parent == ".") return absolute;
    missing.push_back(paths::base(existing));
    existing = parent;
  }
}

FileSystem& systemFileSystem() {
  static SystemFileSystem fs;
  return fs;
}

Status walk(FileSystem& fs, const std::string& root, const WalkVisitor& visit) {
  auto info = fs.lstat(root);
  Expected<WalkStep> result = info ? walkEntry(fs, root, *info, visit) : visit(root, nullptr, &info.error());
  if (!result) return fail(result.error());
  return {};
}

}  // namespace updater::platform
