#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace updater {

// The operating system's process and synchronisation calls that process
// control is written against, with the results it relies on. On Windows
// they are the kernel32 procedures themselves, each looked up by name at its
// first use; on Linux a stand-in gives the same results (an abstract Unix
// socket as the named object, pidfds for the processes, /proc for the
// snapshot). Tests put a double in its place to produce the rare results.
class Kernel {
 public:
  using Handle = std::uintptr_t;
  static constexpr Handle kNoHandle = 0;
  static constexpr Handle kInvalidHandle = ~Handle{0};  // INVALID_HANDLE_VALUE
  static constexpr std::uint32_t kErrorAlreadyExists = 183;  // ERROR_ALREADY_EXISTS
  static constexpr std::uint32_t kWaitObject0 = 0;           // WAIT_OBJECT_0
  static constexpr std::uint32_t kWaitTimeout = 258;         // WAIT_TIMEOUT
  static constexpr std::uint32_t kSynchronize = 0x100000;    // SYNCHRONIZE
  static constexpr std::uint32_t kProcessTerminate = 0x1;    // PROCESS_TERMINATE

  // A call's return value and the calling thread's last-error code, read
  // right after the call.
  struct Result {
    Handle handle = kNoHandle;
    std::uint32_t lastError = 0;
  };

  // The fields of a snapshot entry that process control reads.
  struct ProcessEntry {
    std::uint32_t processId = 0;
    std::string exeFile;  // the image file name, up to its first NUL, in UTF-8
  };

  virtual ~Kernel() = default;

  // CreateMutexW(no security attributes, initial owner FALSE, name): a
  // handle, or kNoHandle on failure; lastError kErrorAlreadyExists with a
  // handle when the object existed already.
  virtual Result createMutex(std::string_view name) = 0;
  // OpenProcess(access, FALSE, pid): a handle, or kNoHandle on failure.
  virtual Result openProcess(std::uint32_t access, std::uint32_t pid) = 0;
  // WaitForSingleObject: kWaitObject0 once the process has ended; anything
  // else (kWaitTimeout, a failure) means not yet.
  virtual std::uint32_t waitForSingleObject(Handle process, std::uint32_t milliseconds) = 0;
  // TerminateProcess; its result is not used.
  virtual void terminateProcess(Handle process, std::uint32_t exitCode) = 0;
  // CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0): kInvalidHandle on failure.
  virtual Result createProcessSnapshot() = 0;
  // Process32FirstW / Process32NextW into one record (dwSize set to 568
  // before every call): false when no further entry was stored, at the end
  // and on a failure alike.
  virtual bool firstProcess(Handle snapshot, ProcessEntry& entry) = 0;
  virtual bool nextProcess(Handle snapshot, ProcessEntry& entry) = 0;
  // CloseHandle; its result is not used.
  virtual void closeHandle(Handle handle) = 0;
  // The system's message text for a last-error code.
  virtual std::string errorText(std::uint32_t code) = 0;
};

// The system's calls.
Kernel& systemKernel();

// What process control works through: the kernel calls and the clock of its
// deadlines and polls, the system's unless a test hands it doubles.
struct ProcessIo {
  Kernel& kernel = systemKernel();
  platform::Clock& clock = platform::systemClock();
};

}  // namespace updater
