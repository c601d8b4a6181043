/*
 * Implements appending to a file, reading and writing whole files, and creating, listing and
 * removing directories with Win32 calls. Paths come in as UTF-8 and are widened for each call, and
 * failures return as errors that carry the operation and the path. The last error is read before a
 * handle is closed or another call is made, since either may overwrite it. Creation recurses up
 * towards the volume, and removal recurses down through the tree.
 */
#include "platform/file.h"

#include <windows.h>

#include "base/paths.h"
#include "platform/os_error.h"
#include "platform/win32/find.h"
#include "platform/win32/handle_io.h"
#include "platform/win32/private_security.h"
#include "platform/win32/wide.h"

namespace updater::platform {

// The source is left with a null handle, so exactly one object closes the file.
AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  // Without this test a self-assignment would close the very handle it is meant to keep.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

// The Links argument has no effect here. Without FILE_SHARE_DELETE in the share mode, others
// cannot delete or rename the file while it is open.
Expected<AppendFile> AppendFile::open(const std::string& path, Links) {
  // Append access only: every write lands at the end of the file, also when
  // other processes append to it at the same time.
  HANDLE h = CreateFileW(win32::wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  // INVALID_HANDLE_VALUE is never stored, so a null handle_ is the one sign of a closed file that
  // the other methods test.
  if (h == INVALID_HANDLE_VALUE) return fail(lastOsError("open", path));
  AppendFile f;
  f.handle_ = h;
  f.path_ = path;
  return f;
}

bool AppendFile::isOpen() const { return handle_ != nullptr; }

Status AppendFile::write(std::string_view data) {
  if (handle_ == nullptr) return fail(osError("write", path_, ERROR_INVALID_HANDLE));
  if (!win32::writeAll(static_cast<HANDLE>(handle_), data.data(), data.size())) {
    return fail(lastOsError("write", path_));
  }
  return {};
}

Status AppendFile::sync() {
  if (handle_ == nullptr) return fail(osError("sync", path_, ERROR_INVALID_HANDLE));
  if (!FlushFileBuffers(static_cast<HANDLE>(handle_))) return fail(lastOsError("sync", path_));
  return {};
}

// May be called repeatedly: the handle is set to null, so a later call or the destructor does
// nothing.
void AppendFile::close() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

namespace {

// Changes `s` alone, to upper case and backslashes, so `prefix` must already be in that form. Only
// ASCII letters are folded: "//?/unc/" matches "\\?\UNC\".
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '/') c = '\\';
    if (c != prefix[i]) return false;
  }
  return true;
}

// The volume part of a path, which can be neither created nor removed: "C:",
// "\\server\share", "\\?\C:", and for "\\?\UNC\server\share\..." the server
// and share too (the lexical rules stop at "\\?\UNC").
std::string volumeOf(std::string_view path) {
  constexpr std::string_view kUnc = R"(\\?\UNC\)";
  if (!startsWithFold(path, kUnc)) return paths::windows::volumeName(path);
  std::size_t end = kUnc.size();
  // Stops at the second separator after the prefix: "\\?\UNC\server\share\dir" is cut before
  // "\dir", leaving "\\?\UNC\server\share". With fewer separators the whole path is the volume.
  for (int separators = 0; end < path.size(); ++end) {
    if (paths::windows::isSeparator(path[end]) && ++separators == 2) break;
  }
  return paths::clean(path.substr(0, end));
}

// True for "C:", "C:\", "\\?\C:\", "\\server\share" and the like.
bool isVolumeRoot(std::string_view path) {
  const std::string volume = volumeOf(path);
  if (volume.empty()) return false;
  // Allows one trailing separator at most: for volume "C:" both "C:" and "C:\" match, but "C:\a"
  // does not.
  return path == volume || (path.size() == volume.size() + 1 && path.starts_with(volume) &&
                            paths::windows::isSeparator(path.back()));
}

// dir\name without doubling the separator after a root such as "C:\".
std::wstring childOf(const std::wstring& dir, std::wstring_view name) {
  std::wstring child = dir;
  if (child.empty() || (child.back() != L'\\' && child.back() != L'/')) child += L'\\';
  child += name;
  return child;
}

}  // namespace

// Works from the bottom up: an existing directory ends the recursion, and each level is made after
// its parent. For "C:\a\b" it first asks for "C:\a", whose parent "C:\" is a volume root and is
// left alone. `mode` is passed along but sets nothing on Windows. A failure leaves the parents
// already made in place.
Status createDirectories(const std::string& path, std::uint32_t mode) {
  const std::wstring w = win32::wide(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    // Something other than a directory has the name, so creating it cannot succeed.
    return fail(osError("mkdir", path, ERROR_DIRECTORY));
  }
  // Up to the volume: a root such as "\\?\C:\" is never created, and a
  // query on "\\?\UNC\server" would fail where the share exists.
  const std::string parent = paths::windows::dir(path);
  if (parent != path && parent != "." && !isVolumeRoot(parent)) {
    if (auto made = createDirectories(parent, mode); !made) return made;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    // Saved before the query below, which may replace the last error.
    const DWORD err = GetLastError();
    const DWORD now = GetFileAttributesW(w.c_str());
    // Another process may have made it in the meantime.
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return fail(osError("mkdir", path, err));
  }
  return {};
}

Expected<std::string> readFile(const std::string& path) {
  // Sharing everything lets the file be read while others have it open for writing, renaming or
  // deletion, so its content may change between two chunks.
  HANDLE h = CreateFileW(win32::wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastOsError("open", path));
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      Error e = lastOsError("read", path);
      CloseHandle(h);
      return fail(std::move(e));
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

Status writeFile(const std::string& path, std::string_view data) {
  // Share mode 0 keeps others from opening the file until it is closed, and CREATE_ALWAYS empties
  // an existing one first. A failed write therefore leaves a partial file, not the old content.
  HANDLE h = CreateFileW(win32::wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastOsError("open", path));
  if (!win32::writeAll(h, data.data(), data.size())) {
    Error e = lastOsError("write", path);
    CloseHandle(h);
    return fail(std::move(e));
  }
  // A failed close is reported too, so success means that every step went through.
  if (!CloseHandle(h)) return fail(lastOsError("close", path));
  return {};
}

bool pathExists(const std::string& path) {
  return GetFileAttributesW(win32::wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Status makeExecutable(const std::string&) { return {}; }

// Deletes depth first, because RemoveDirectoryW takes empty directories only. A path that does not
// exist is a success, which also makes a repeated call harmless. The first failure stops the work,
// and what was deleted before it stays deleted.
Status removeTree(const std::string& path) {
  const std::wstring w = win32::wide(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (osErrorKind(err) == ErrorKind::NotFound) return {};
    return fail(osError("remove", path, err));
  }
  // Windows refuses to delete an entry that is marked read-only, so the mark is cleared first.
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    // A junction or a link to a directory goes by itself; what it points
    // to stays.
    if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      WIN32_FIND_DATAW fd;
      HANDLE find = FindFirstFileW(childOf(w, L"*").c_str(), &fd);
      if (find != INVALID_HANDLE_VALUE) {
        do {
          const std::wstring name = fd.cFileName;
          // In a do-while loop `continue` still evaluates the condition, so this moves on to the
          // next entry. Following ".." would lead the removal out of the tree.
          if (name == L"." || name == L"..") continue;
          if (auto removed = removeTree(win32::narrow(childOf(w, name))); !removed) {
            FindClose(find);
            return removed;
          }
        } while (FindNextFileW(find, &fd));
        FindClose(find);
      }
    }
    // If the listing could not be opened or ended early, entries remain and this call fails, so
    // the problem still reaches the caller.
    if (!RemoveDirectoryW(w.c_str())) return fail(lastOsError("remove", path));
    return {};
  }
  if (!DeleteFileW(w.c_str())) return fail(lastOsError("remove", path));
  return {};
}

}  // namespace updater::platform

namespace updater::platform {

// The security attributes go in with the creating call, so the directory never exists with other
// rights. One that already exists is an error, unlike in createDirectories, because the attributes
// would not apply to it.
Status createPrivateDirectory(const std::string& path) {
  auto security = win32::PrivateSecurity::create(win32::PrivateSecurity::For::Directory);
  if (!security) return fail(Error::wrap("mkdir " + path, security.error()));
  if (!CreateDirectoryW(win32::wide(path).c_str(), security->attributes())) return fail(lastOsError("mkdir", path));
  return {};
}

}  // namespace updater::platform

#include <algorithm>

namespace updater::platform {

Expected<std::vector<WIN32_FIND_DATAW>> win32::findEntries(const std::string& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW(childOf(win32::wide(dir), L"*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return fail(lastOsError("open", dir));
  std::vector<WIN32_FIND_DATAW> entries;
  do {
    const std::wstring_view name = fd.cFileName;
    if (name != L"." && name != L"..") entries.push_back(fd);
  } while (FindNextFileW(find, &fd));
  // Read before FindClose can change it. The loop ends both at the end of the listing and on a
  // failure; anything but ERROR_NO_MORE_FILES discards the entries, so a partial list never passes
  // for a full one.
  const DWORD stopped = GetLastError();
  FindClose(find);
  if (stopped != ERROR_NO_MORE_FILES) return fail(osError("readdir", dir, stopped));
  return entries;
}

Expected<std::vector<std::string>> listDirectory(const std::string& dir) {
  auto entries = win32::findEntries(dir);
  if (!entries) return fail(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(win32::narrow(e.cFileName));
  // Sorts by the bytes of the UTF-8 names, so "B" comes before "a", and the order does not depend
  // on the file system's.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace updater::platform
