/*
 * Carries out process control on Windows through kernel32.dll procedures found by name at run
 * time, so that a missing one shows up as a failed call. Results pass the system's handle and last
 * error on to the callers. A process snapshot is paired with one record, made with it, refilled by
 * each step of its walk and dropped by closeHandle, which therefore has to close the snapshot. A
 * mutex guards the table of records.
 */
#include "process/kernel.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstddef>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include "base/text.h"
#include "platform/os_error.h"

namespace updater {
namespace {

// The wide toolhelp entry of x64: dwSize must say exactly this, and the
// fields read below sit where process control expects them.
constexpr DWORD kEntrySize = 568;
// The numbers hold for 64-bit pointers only: szExeFile begins at 44 and takes 260 * 2 bytes, which
// makes 564, padded to 568. A 32-bit build stops here.
static_assert(sizeof(PROCESSENTRY32W) == kEntrySize);
static_assert(offsetof(PROCESSENTRY32W, th32ProcessID) == 8);
static_assert(offsetof(PROCESSENTRY32W, szExeFile) == 44);
static_assert(sizeof(Kernel::Handle) == sizeof(HANDLE));

// A kernel32.dll procedure by name; null when the system lacks it.
template <typename Fn>
Fn lookup(const char* name) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  FARPROC proc = kernel32 != nullptr ? GetProcAddress(kernel32, name) : nullptr;
  // Through void (*)(), which converts to any function type without a
  // function-type cast warning.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

// Each procedure is looked up at its first call and kept.
#define KERNEL32_PROCEDURE(var, name) static const auto var = lookup<decltype(&::name)>(#name)

Kernel::Handle toHandle(HANDLE h) { return reinterpret_cast<Kernel::Handle>(h); }
HANDLE fromHandle(Kernel::Handle h) { return reinterpret_cast<HANDLE>(h); }

class Win32Kernel final : public Kernel {
 public:
  Result createMutex(std::string_view name) override {
    KERNEL32_PROCEDURE(createMutexW, CreateMutexW);
    if (createMutexW == nullptr) return {kNoHandle, ERROR_PROC_NOT_FOUND};
    const std::u16string wide = utf8ToUtf16(name);
    const HANDLE h = createMutexW(nullptr, FALSE, reinterpret_cast<const wchar_t*>(wide.c_str()));
    // Read before another system call can overwrite it, and needed after a success too: for an
    // existing mutex the handle is valid, and only ERROR_ALREADY_EXISTS tells acquireUpdaterMutex
    // that the lock is taken.
    const DWORD error = GetLastError();
    return {toHandle(h), error};
  }

  Result openProcess(std::uint32_t access, std::uint32_t pid) override {
    KERNEL32_PROCEDURE(openProcessProc, OpenProcess);
    if (openProcessProc == nullptr) return {kNoHandle, ERROR_PROC_NOT_FOUND};
    const HANDLE h = openProcessProc(access, FALSE, pid);
    const DWORD error = GetLastError();
    return {toHandle(h), error};
  }

  std::uint32_t waitForSingleObject(Handle process, std::uint32_t milliseconds) override {
    KERNEL32_PROCEDURE(waitProc, WaitForSingleObject);
    // Differs from WAIT_OBJECT_0, so a missing procedure is not mistaken for an ended process.
    if (waitProc == nullptr) return WAIT_FAILED;
    return waitProc(fromHandle(process), milliseconds);
  }

  void terminateProcess(Handle process, std::uint32_t exitCode) override {
    KERNEL32_PROCEDURE(terminateProc, TerminateProcess);
    if (terminateProc != nullptr) terminateProc(fromHandle(process), exitCode);
  }

  Result createProcessSnapshot() override {
    KERNEL32_PROCEDURE(snapshotProc, CreateToolhelp32Snapshot);
    // This call reports failure as INVALID_HANDLE_VALUE, not null, and the missing procedure is
    // reported the same way.
    if (snapshotProc == nullptr) return {kInvalidHandle, ERROR_PROC_NOT_FOUND};
    const HANDLE h = snapshotProc(TH32CS_SNAPPROCESS, 0);
    const DWORD error = GetLastError();
    if (h != INVALID_HANDLE_VALUE) {
      const std::lock_guard lock(mutex_);
      records_[toHandle(h)] = std::make_unique<PROCESSENTRY32W>();
    }
    return {toHandle(h), error};
  }

  bool firstProcess(Handle snapshot, ProcessEntry& entry) override {
    KERNEL32_PROCEDURE(firstProc, Process32FirstW);
    return step(firstProc, snapshot, entry);
  }

  bool nextProcess(Handle snapshot, ProcessEntry& entry) override {
    KERNEL32_PROCEDURE(nextProc, Process32NextW);
    return step(nextProc, snapshot, entry);
  }

  void closeHandle(Handle handle) override {
    {
      // Erased before the handle is closed: once closed, its value may be given to a new snapshot
      // on another thread, whose record a later erase would remove. Handles without a record pass
      // through unharmed.
      const std::lock_guard lock(mutex_);
      records_.erase(handle);
    }
    KERNEL32_PROCEDURE(closeProc, CloseHandle);
    if (closeProc != nullptr) closeProc(fromHandle(handle));
  }

  std::string errorText(std::uint32_t code) override { return platform::osErrorText(code); }

 private:
  using WalkProcedure = decltype(&::Process32FirstW);
  static_assert(std::is_same_v<WalkProcedure, decltype(&::Process32NextW)>);

  // One call of a walk, into the snapshot's own record.
  bool step(WalkProcedure procedure, Handle snapshot, ProcessEntry& entry) {
    if (procedure == nullptr) return false;
    PROCESSENTRY32W* record = nullptr;
    {
      // The lock covers the table, not the system call. The record keeps its address while other
      // snapshots come and go, but one snapshot must not be stepped or closed by two threads at
      // once.
      const std::lock_guard lock(mutex_);
      auto& slot = records_[snapshot];
      if (!slot) slot = std::make_unique<PROCESSENTRY32W>();
      record = slot.get();
    }
    record->dwSize = kEntrySize;
    // The end of the list and an error both end the walk, with `entry` left as it was.
    if (!procedure(fromHandle(snapshot), record)) return false;
    entry.processId = record->th32ProcessID;
    const std::size_t length = wcsnlen(record->szExeFile, MAX_PATH);
    entry.exeFile = utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(record->szExeFile), length));
    return true;
  }

  // One entry record per open snapshot, reused by each call of its walk.
  std::mutex mutex_;
  std::map<Handle, std::unique_ptr<PROCESSENTRY32W>> records_;
};

}  // namespace

Kernel& systemKernel() {
  static Win32Kernel kernel;
  return kernel;
}

}  // namespace updater
