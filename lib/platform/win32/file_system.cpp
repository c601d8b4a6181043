#include "platform/file_system.h"
#include "platform/system_file_system.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <utility>

#include "base/paths.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/win32/find.h"
#include "platform/win32/handle_io.h"
#include "platform/win32/private_security.h"
#include "platform/win32/wide.h"

namespace updater::platform {

namespace {

HANDLE asHandle(void* h) { return static_cast<HANDLE>(h); }

// ReadFile and WriteFile take a DWORD count.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

}  // namespace

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)close(); }

bool File::isOpen() const { return handle_ != nullptr; }

Expected<std::size_t> File::read(char* buffer, std::size_t n) {
  DWORD got = 0;
  if (!ReadFile(asHandle(handle_), buffer, static_cast<DWORD>(std::min(n, kMaxChunk)), &got, nullptr)) {
    return fail(lastOsError("read", path_));
  }
  return static_cast<std::size_t>(got);
}

Expected<std::size_t> File::readAt(std::uint64_t offset, char* buffer, std::size_t n) {
  // On a handle opened for synchronous I/O the offset in OVERLAPPED makes
  // this a positioned read; it also moves the file pointer, which callers
  // do not rely on.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(asHandle(handle_), buffer, static_cast<DWORD>(std::min(n, kMaxChunk)), &got, &at)) {
    // Reading at or beyond the end with an offset reports the end as an error.
    if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail(lastOsError("read", path_));
  }
  return static_cast<std::size_t>(got);
}

Status File::write(std::string_view data) {
  if (!win32::writeAll(asHandle(handle_), data.data(), data.size())) return fail(lastOsError("write", path_));
  return {};
}

Status File::writeAt(std::uint64_t offset, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // As in readAt: the offset in OVERLAPPED makes this a positioned write.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    if (!WriteFile(asHandle(handle_), p, static_cast<DWORD>(std::min(left, kMaxChunk)), &written, &at)) {
      return fail(lastOsError("write", path_));
    }
    if (written == 0) return fail(osError("write", path_, ERROR_WRITE_FAULT));
    p += written;
    left -= written;
    offset += written;
  }
  return {};
}

Status File::resize(std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(asHandle(handle_), FileEndOfFileInfo, &end, sizeof end)) {
    return fail(lastOsError("truncate", path_));
  }
  return {};
}

Expected<std::uint64_t> File::size() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(asHandle(handle_), &size)) return fail(lastOsError("stat", path_));
  return static_cast<std::uint64_t>(size.QuadPart);
}

Expected<std::uint32_t> File::permissionBits() { return 0u; }

Status File::setPermissionBits(std::uint32_t) { return {}; }

Expected<EntryKind> File::kind() {
  const DWORD type = GetFileType(asHandle(handle_));
  if (type != FILE_TYPE_DISK) {
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return fail(lastOsError("stat", path_));
    return EntryKind::Other;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(asHandle(handle_), &info)) return fail(lastOsError("stat", path_));
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Directory : EntryKind::File;
}

Status File::close() {
  if (handle_ == nullptr) return {};
  HANDLE h = asHandle(std::exchange(handle_, nullptr));
  if (!CloseHandle(h)) return fail(lastOsError("close", path_));
  return {};
}

Expected<std::uint64_t> copyData(File& from, File& to) {
  // Windows has no in-kernel copy between two open handles.
  return copyThroughBuffer(from, to, 0);
}

namespace {

std::uint64_t sizeOf(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

FileInfo infoOf(DWORD attributes, std::uint64_t size) {
  FileInfo info;
  info.kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Directory : EntryKind::File;
  info.size = info.kind == EntryKind::Directory ? 0 : size;
  return info;
}

// The attributes and size of the entry itself, a link not followed.
// GetFileAttributesExW fails with a sharing violation on files such as the
// page file, which the directory listing still describes.
bool entryAttributes(const std::wstring& path, DWORD& attributes, std::uint64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    attributes = data.dwFileAttributes;
    size = sizeOf(data.nFileSizeHigh, data.nFileSizeLow);
    return true;
  }
  if (GetLastError() != ERROR_SHARING_VIOLATION) return false;
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(path.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  }
  FindClose(find);
  attributes = found.dwFileAttributes;
  size = sizeOf(found.nFileSizeHigh, found.nFileSizeLow);
  return true;
}

// The reparse tags of the special files that WSL keeps on NTFS (a socket, a
// FIFO, a character or block device); older SDK headers lack some of them.
constexpr DWORD kSpecialFileTags[] = {0x80000023, 0x80000024, 0x80000025, 0x80000026};

EntryKind kindOfTag(DWORD tag) {
  if (IsReparseTagNameSurrogate(tag)) return EntryKind::Symlink;
  for (DWORD special : kSpecialFileTags) {
    if (tag == special) return EntryKind::Other;
  }
  return EntryKind::File;
}

// What a reparse point is: a symbolic link or a junction (it stands for
// another name), a special file, or data the file system keeps in another
// way (deduplicated or cloud files), which is read like any other file. When
// the tag cannot be read, it counts as a link: not following is the safe
// side.
EntryKind reparseKind(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return EntryKind::Symlink;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const bool known = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
  CloseHandle(h);
  if (!known || !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return EntryKind::Symlink;
  return kindOfTag(tag.ReparseTag);
}

}  // namespace

Expected<FileInfo> SystemFileSystem::stat(const std::string& path) {
  const std::wstring w = win32::wide(path);
  DWORD attributes = 0;
  std::uint64_t size = 0;
  if (!entryAttributes(w, attributes, size)) return fail(lastOsError("stat", path));
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return infoOf(attributes, size);
  // A link: what the system reaches through it. No access rights are
  // asked for, so a file that others hold without sharing is no obstacle.
  HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastOsError("stat", path));
  BY_HANDLE_FILE_INFORMATION target{};
  const bool ok = GetFileInformationByHandle(h, &target);
  Error error = ok ? Error("") : lastOsError("stat", path);
  CloseHandle(h);
  if (!ok) return fail(std::move(error));
  return infoOf(target.dwFileAttributes, sizeOf(target.nFileSizeHigh, target.nFileSizeLow));
}

Expected<FileInfo> SystemFileSystem::lstat(const std::string& path) {
  const std::wstring w = win32::wide(path);
  DWORD attributes = 0;
  std::uint64_t size = 0;
  if (!entryAttributes(w, attributes, size)) return fail(lastOsError("lstat", path));
  FileInfo info = infoOf(attributes, size);
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (const EntryKind kind = reparseKind(w); kind != EntryKind::File) {
      info.kind = kind;
      info.size = 0;
    }
  }
  return info;
}

Expected<File> SystemFileSystem::openRead(const std::string& path) {
  return open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
}

Expected<File> SystemFileSystem::openReadDenyWrite(const std::string& path) {
  // Without FILE_SHARE_WRITE and FILE_SHARE_DELETE: no writer, no rename and
  // no deletion until the handle closes.
  return open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
}

Expected<File> SystemFileSystem::create(const std::string& path, std::uint32_t) {
  // Others may read what is being written, nothing more. FILE_ATTRIBUTE_NORMAL
  // rather than a read-only attribute derived from the mode: a read-only
  // file would stop the next update from replacing it.
  return open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
}

Expected<File> SystemFileSystem::createNew(const std::string& path, std::uint32_t) {
  auto security = win32::PrivateSecurity::create(win32::PrivateSecurity::For::File);
  if (!security) return fail(Error::wrap("open " + path, security.error()));
  return open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, security->attributes());
}

Status SystemFileSystem::rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win32::wide(from).c_str(), win32::wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD err = GetLastError();
    return fail(osError("rename", from, to, err));
  }
  return {};
}

Status SystemFileSystem::remove(const std::string& path) {
  const std::wstring w = win32::wide(path);
  // Whether the path is a file or a directory is not known: try both.
  if (DeleteFileW(w.c_str())) return {};
  DWORD err = GetLastError();
  if (RemoveDirectoryW(w.c_str())) return {};
  const DWORD dirErr = GetLastError();
  // Both failed: the error that says why is the directory's for a
  // directory and the file's otherwise; a read-only file is deleted once
  // the attribute is cleared.
  if (dirErr != err) {
    const DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      err = GetLastError();
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      err = dirErr;
    } else if (attributes & FILE_ATTRIBUTE_READONLY) {
      if (SetFileAttributesW(w.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        if (DeleteFileW(w.c_str())) return {};
        err = GetLastError();
        // Still there (held open, say): leave it as it was found.
        SetFileAttributesW(w.c_str(), attributes);
      }
    }
  }
  return fail(osError("remove", path, err));
}

Expected<std::vector<DirEntry>> SystemFileSystem::listEntries(const std::string& dir) {
  // The listing describes each entry already: nothing to open or query.
  auto found = win32::findEntries(dir);
  if (!found) return fail(found.error());
  std::vector<DirEntry> entries;
  entries.reserve(found->size());
  for (const WIN32_FIND_DATAW& e : *found) {
    FileInfo info = infoOf(e.dwFileAttributes, sizeOf(e.nFileSizeHigh, e.nFileSizeLow));
    // For a reparse point the listing carries its tag; where it carries none
    // (Wine leaves it 0, which is no tag), the entry itself is asked, as lstat
    // asks it.
    if (e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      const EntryKind kind = e.dwReserved0 != 0 ? kindOfTag(e.dwReserved0)
                                                : reparseKind(win32::wide(paths::join({dir, win32::narrow(e.cFileName)})));
      if (kind != EntryKind::File) {
        info.kind = kind;
        info.size = 0;
      }
    }
    entries.push_back({win32::narrow(e.cFileName), std::move(info)});
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Status SystemFileSystem::flush(File& file) {
  // The file's data and its metadata; NTFS commits its log with them, which
  // holds the folder entry that names the file.
  if (!FlushFileBuffers(asHandle(file.handle_))) return fail(lastOsError("flush", file.path_));
  return {};
}

// Each file was flushed through its own handle; flushing a whole volume
// would need an administrator's handle on it.
Status SystemFileSystem::flushVolume(const std::string&) { return {}; }

Expected<File> SystemFileSystem::open(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                                      void* securityAttributes) {
  HANDLE h =
      CreateFileW(win32::wide(path).c_str(), access, share, static_cast<SECURITY_ATTRIBUTES*>(securityAttributes),
                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastOsError("open", path));
  File f;
  f.handle_ = h;
  f.path_ = path;
  return f;
}

bool fileNamesIgnoreCase() { return true; }

namespace {

// The most UTF-16 units a path can have, its terminating null included.
constexpr DWORD kLongestPath = 32768;

// The name that the object manager gives the file or folder behind `h`, in
// its \\?\ form; empty unless that name is a DOS device path ("\??\C:\..."),
// as Wine gives it (Windows names the volume's device instead).
std::wstring dosObjectName(HANDLE h) {
  static const auto query = reinterpret_cast<decltype(&NtQueryObject)>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (query == nullptr) return {};
  // Room for the longest name a UNICODE_STRING holds, so one call does.
  std::vector<ULONG_PTR> buffer((sizeof(OBJECT_NAME_INFORMATION) + kLongestPath * sizeof(wchar_t)) /
                                    sizeof(ULONG_PTR) +
                                1);
  const auto* info = reinterpret_cast<const OBJECT_NAME_INFORMATION*>(buffer.data());
  const NTSTATUS status =
      query(h, ObjectNameInformation, buffer.data(), static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR)), nullptr);
  if (status < 0 || info->Name.Buffer == nullptr) return {};
  const std::wstring_view name(info->Name.Buffer, info->Name.Length / sizeof(wchar_t));
  constexpr std::wstring_view kDosDevices = L"\\??\\";
  if (!name.starts_with(kDosDevices) || name.size() == kDosDevices.size()) return {};
  return L"\\\\?\\" + std::wstring(name.substr(kDosDevices.size()));
}

}  // namespace

Expected<std::string> finalPathOfExisting(const std::string& path) {
  // The long-path form for a long path; a prefixed or UNC one as it is.
  const std::string opened = path.size() >= MAX_PATH && !path.starts_with(R"(\\)") ? R"(\\?\)" + path : path;
  // No access rights are asked for: only the name is wanted, and a folder
  // that others hold without sharing is no obstacle.
  HANDLE h = CreateFileW(win32::wide(opened).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastOsError("resolve", path));
  std::wstring name(MAX_PATH, L'\0');
  DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  DWORD n = 0;
  DWORD code = ERROR_SUCCESS;
  for (;;) {
    n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), flags);
    if (n == 0) {
      code = GetLastError();
      // A volume without a drive letter has no DOS name: its GUID name then,
      // which names it as uniquely.
      if (flags != (FILE_NAME_NORMALIZED | VOLUME_NAME_GUID) && code == ERROR_PATH_NOT_FOUND) {
        flags = FILE_NAME_NORMALIZED | VOLUME_NAME_GUID;
        continue;
      }
      // A short buffer may be refused with ERROR_MORE_DATA rather than
      // answered with the length it needs: once more with room for any path.
      if (code == ERROR_MORE_DATA && name.size() < kLongestPath) {
        name.resize(kLongestPath);
        continue;
      }
      break;
    }
    if (n < name.size()) break;
    name.resize(n);  // n counts the terminating null when the buffer was short
  }
  if (n == 0 && code == ERROR_MORE_DATA) {
    // Wine refuses so whatever the buffer once the name is longer than
    // MAX_PATH, its own buffer being that long; the name it would give
    // comes from the object manager, where it takes it.
    name = dosObjectName(h);
    n = static_cast<DWORD>(name.size());
  }
  // What exists but has no name to give is no missing folder: the error
  // must not pass for one.
  Error error = n == 0 ? Error(osError("resolve", path, code).message()) : Error("");
  CloseHandle(h);
  if (n == 0) return fail(std::move(error));
  name.resize(n);
  std::string text = win32::narrow(name);
  constexpr std::string_view kUnc = R"(\\?\UNC\)";
  constexpr std::string_view kLocal = R"(\\?\)";
  if (text.starts_with(kUnc)) return "\\\\" + text.substr(kUnc.size());
  if (text.starts_with(kLocal) && paths::isAbs(text.substr(kLocal.size()))) return text.substr(kLocal.size());
  return text;
}

Expected<std::string> absolutePath(const std::string& path) {
  // The system's resolution knows the current directory of each drive
  // ("D:x") and device names; "" means the current directory.
  const std::wstring w = win32::wide(path.empty() ? std::string(".") : path);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return fail(lastOsError("abs", path));
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);  // n counts the terminating null when the buffer was short
  }
  return paths::clean(win32::narrow(full));
}

}  // namespace updater::platform
