#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <vector>

#include "platform/os_error.h"
#include "platform/win32/wide.h"

namespace updater::platform {
namespace {

// Quotes one argument so that CommandLineToArgvW and the C runtime read it
// back unchanged.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

bool sameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::wstring environmentBlock(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : changes) {
    const std::wstring wname = win32::wide(name);
    std::erase_if(entries, [&](const std::wstring& e) {
      // "=C:=C:\dir" entries start with '='; the name ends at the next '='.
      const auto eq = e.find(L'=', 1);
      return eq != std::wstring::npos && sameName(e.substr(0, eq), wname);
    });
    if (value) entries.push_back(wname + L"=" + win32::wide(*value));
  }
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// A console handle of Windows 7, a pseudo-handle rather than a kernel
// object's: an inheritance list refuses it, so it goes to the child as it is.
bool isConsolePseudoHandle(HANDLE h) {
  return (reinterpret_cast<std::uintptr_t>(h) & 3) == 3 && GetFileType(h) == FILE_TYPE_CHAR;
}

}  // namespace

std::int64_t ownPid() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

Expected<std::string> ownExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(lastOsError("GetModuleFileName"));
    if (n < buf.size()) {
      buf.resize(n);
      return win32::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Expected<std::string> currentDirectory() {
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return fail(lastOsError("GetCurrentDirectory"));
  std::wstring buf(size, L'\0');
  const DWORD n = GetCurrentDirectoryW(size, buf.data());
  if (n == 0 || n >= size) return fail(lastOsError("GetCurrentDirectory"));
  buf.resize(n);
  return win32::narrow(buf);
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  int count = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wargv == nullptr) {
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 0; i < count; ++i) args.push_back(win32::narrow(wargv[i]));
  LocalFree(wargv);
  return args;
}

void exitProcess(int status) { ExitProcess(static_cast<UINT>(status)); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), handle_(std::exchange(other.handle_, nullptr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    pid_ = std::exchange(other.pid_, 0);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

Expected<int> ChildProcess::wait() {
  if (handle_ == nullptr) return fail(osError("wait", "", ERROR_INVALID_HANDLE));
  if (WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE) != WAIT_OBJECT_0) {
    return fail(lastOsError("wait"));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(static_cast<HANDLE>(handle_), &code)) return fail(lastOsError("GetExitCodeProcess"));
  return static_cast<int>(code);
}

Expected<ChildProcess> spawnProcess(const SpawnOptions& options) {
  std::wstring line;
  appendQuoted(line, win32::wide(options.program));
  for (const auto& a : options.args) {
    line += L' ';
    appendQuoted(line, win32::wide(a));
  }
  std::wstring env = environmentBlock(options.env);

  // The child gets its three standard handles and no other handle of this
  // process: one more (the pipe a caller reads the updater's output
  // through, say) would stay open as long as the child runs. Each is an
  // inheritable handle made for this start, opened or duplicated from this
  // process's own stream, named alone in the child's inheritance list and
  // closed after the start. Duplicates also keep standard output and error
  // apart when they are one handle, which the list must not name twice.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE owned[3] = {nullptr, nullptr, nullptr};
  auto closeOwned = [&] {
    for (HANDLE h : owned) {
      if (h != nullptr) CloseHandle(h);
    }
  };
  const std::string* paths[3] = {&options.stdinPath, &options.stdoutPath, &options.stderrPath};
  const DWORD stdIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE handles[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; ++i) {
    if (!paths[i]->empty()) {
      HANDLE h = CreateFileW(win32::wide(*paths[i]).c_str(), i == 0 ? GENERIC_READ : GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, i == 0 ? OPEN_EXISTING : CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        Error e = lastOsError("open", *paths[i]);
        closeOwned();
        return fail(std::move(e));
      }
      owned[i] = handles[i] = h;
      continue;
    }
    if (options.detached) continue;
    const HANDLE own = GetStdHandle(stdIds[i]);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) continue;
    if (isConsolePseudoHandle(own)) {
      handles[i] = own;
      continue;
    }
    // A stream that cannot be duplicated is one the child could not have
    // inherited either: it goes without it.
    HANDLE copy = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      owned[i] = handles[i] = copy;
    }
  }
  std::vector<HANDLE> inherited;
  for (HANDLE h : owned) {
    if (h != nullptr) inherited.push_back(h);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si.StartupInfo;
  // With nothing to hand on, a detached child gets no standard handle; any
  // other one gets Windows' defaults (those of a console of its own).
  if (options.detached || handles[0] != nullptr || handles[1] != nullptr || handles[2] != nullptr) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = handles[0];
    si.StartupInfo.hStdOutput = handles[1];
    si.StartupInfo.hStdError = handles[2];
  }
  std::vector<char> attributes;
  if (!inherited.empty()) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) {
      Error e = lastOsError("start", options.program);
      closeOwned();
      return fail(std::move(e));
    }
    if (!UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      Error e = lastOsError("start", options.program);
      DeleteProcThreadAttributeList(si.lpAttributeList);
      closeOwned();
      return fail(std::move(e));
    }
  }
  const std::wstring program = win32::wide(options.program);
  const std::wstring dir = win32::wide(options.workDir);
  PROCESS_INFORMATION pi{};
  // The updater switches off error boxes for itself; a child would inherit
  // that and run without Windows' fault reporting.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_DEFAULT_ERROR_MODE;
  if (options.detached) flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  if (si.lpAttributeList != nullptr) {
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    si.StartupInfo.cb = sizeof si;
  }
  const BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                                 flags, env.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  Error startError = ok ? Error("") : lastOsError("start", options.program);
  if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
  closeOwned();
  if (!ok) return fail(std::move(startError));
  CloseHandle(pi.hThread);
  ChildProcess child;
  child.pid_ = pi.dwProcessId;
  child.handle_ = pi.hProcess;
  return child;
}

}  // namespace updater::platform
