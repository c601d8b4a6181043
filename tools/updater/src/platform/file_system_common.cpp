/*
 * Copies open files in chunks and walks directory trees depth first through the FileSystem
 * interface. walk looks up the root and walkEntry recurses from there, while the visitor steers by
 * the WalkStep it returns. An error from the visitor ends the whole walk.
 */
#include "platform/file_system.h"

#include <memory>

#include "base/paths.h"
#include "platform/system_file_system.h"

namespace updater::platform {

// copied counts the bytes moved before this call, so the result is the total. Both files go on
// from their current positions.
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
  // Listed before the visit, so that the visitor gets the directory and its listing error in one
  // call.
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
    // A file's skip ends this loop. One level up the child is a directory, so the walk goes on
    // with its siblings.
    if (*walked == WalkStep::SkipDirectory && !childInfo->isDirectory()) return WalkStep::SkipDirectory;
  }
  return WalkStep::Continue;
}

}  // namespace

FileSystem& systemFileSystem() {
  static SystemFileSystem fs;
  return fs;
}

Status walk(FileSystem& fs, const std::string& root, const WalkVisitor& visit) {
  auto info = fs.lstat(root);
  // lstat does not follow a link given as the root. SkipDirectory from here is no error.
  Expected<WalkStep> result = info ? walkEntry(fs, root, *info, visit) : visit(root, nullptr, &info.error());
  if (!result) return fail(result.error());
  return {};
}

}  // namespace updater::platform
