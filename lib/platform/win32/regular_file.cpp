#include "platform/regular_file.h"

#include <windows.h>

#include <fmt/format.h>

#include <optional>

#include "platform/os_error.h"
#include "platform/win32/handle_io.h"
#include "platform/win32/wide.h"

namespace updater::platform {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

std::string linkText(const std::string& path) {
  return fmt::format("{} is a symbolic link or junction, not a file", path);
}
std::string folderText(const std::string& path) { return fmt::format("{} is a folder, not a file", path); }

}  // namespace

Expected<std::string> readRegularFile(const std::string& path, std::size_t limit) {
  const std::wstring w = win32::wide(path);
  // What is at the path, before it is opened for reading: a folder is
  // refused, and so is a link, judged by its tag as the file system's lstat
  // judges it (a tag that cannot be read counts as a link). A reparse point
  // that only stores the data elsewhere (deduplicated or cloud files) is
  // read like any other file.
  const DWORD attributes = GetFileAttributesW(w.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(lastOsError("lstat", path));
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    const Handle link(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool known = link.get() != INVALID_HANDLE_VALUE &&
                       GetFileInformationByHandleEx(link.get(), FileAttributeTagInfo, &tag, sizeof tag);
    if (!known || !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || IsReparseTagNameSurrogate(tag.ReparseTag)) {
      return fail(Error(linkText(path)));
    }
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail(Error(folderText(path)));
  // Opened as itself, so that a link put in its place meanwhile is refused
  // below rather than followed.
  const Handle h(CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return fail(lastOsError("open", path));
  if (GetFileType(h.get()) != FILE_TYPE_DISK) {
    return fail(Error(fmt::format("{} is a named pipe or a device, not a file", path)));
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return fail(lastOsError("stat", path));
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag)) {
    return fail(Error(linkText(path)));
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(Error(folderText(path)));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return fail(lastOsError("stat", path));
  if (static_cast<std::uint64_t>(size.QuadPart) > limit) {
    return fail(Error(fmt::format("{} is {} bytes, longer than {} bytes", path, size.QuadPart, limit)));
  }
  // One byte beyond the limit tells a file that grew meanwhile.
  std::string content(limit + 1, '\0');
  std::size_t read = 0;
  while (read < content.size()) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(content.size() - read);
    if (!ReadFile(h.get(), content.data() + read, want, &got, nullptr)) return fail(lastOsError("read", path));
    if (got == 0) break;
    read += got;
  }
  if (read > limit) return fail(Error(fmt::format("{} is longer than {} bytes", path, limit)));
  content.resize(read);
  return content;
}

Status writeNewFile(const std::string& path, std::string_view data, std::uint32_t) {
  // CREATE_NEW with the reparse point opened as itself: a link already at
  // the path, even one that leads nowhere, is something there, never a way
  // to a file elsewhere.
  const Handle h(CreateFileW(win32::wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return fail(lastOsError("open", path));
  if (!win32::writeAll(h.get(), data.data(), data.size())) return fail(lastOsError("write", path));
  if (!FlushFileBuffers(h.get())) return fail(lastOsError("flush", path));
  return {};
}

}  // namespace updater::platform
