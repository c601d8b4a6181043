#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process/kernel.h"
#include "support/fake_clock.h"

namespace updater::testing {

// A scripted Kernel: a table of processes and named objects that the calls
// of process control see, with the failures the real system gives only
// rarely, and a record of every call and handle.
//
// Time is the FakeClock's: a process can end at a given moment, and a wait
// on a process that has not ended moves the clock on by the milliseconds
// asked for (up to the moment the process ends), so that a two-minute wait
// runs at once; a failed wait (a bad handle) takes its time too. Without a
// clock, waits never end a process and move nothing.
class FakeKernel : public Kernel {
 public:
  // Windows' codes for the failures the double produces.
  static constexpr std::uint32_t kErrorAccessDenied = 5;
  static constexpr std::uint32_t kErrorInvalidHandle = 6;
  static constexpr std::uint32_t kErrorNotEnoughMemory = 8;
  static constexpr std::uint32_t kErrorInvalidParameter = 87;  // OpenProcess of an id without a process
  static constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;

  using Time = std::chrono::nanoseconds;

  struct Process {
    std::uint32_t pid = 0;
    std::string imageName{};
    // Ends by itself at this moment of the fake clock.
    std::optional<Time> endsAt{};
    // Has ended already, but another process still holds it open: it is no
    // longer listed, yet it can be opened and a wait on it ends at once.
    bool ended = false;
    // OpenProcess fails with this code, whatever the access asked for.
    std::optional<std::uint32_t> openError{};
    // TerminateProcess leaves it running.
    bool immortal = false;
    // How long it stays listed (and running) after TerminateProcess.
    Time exitDelay{0};
    // What a wait step returns while it runs (instead of WAIT_TIMEOUT).
    std::optional<std::uint32_t> waitResult{};

    // Filled in by TerminateProcess.
    std::optional<Time> terminatedAt{};
    std::optional<std::uint32_t> exitCode{};
  };

  FakeKernel() = default;
  explicit FakeKernel(FakeClock& clock) : clock_(&clock) {}

  // Adds a process; the reference stays valid for the double's life, so a
  // test may change it later (from FakeClock::onSleep, for instance).
  Process& addProcess(Process process);
  Process& process(std::uint32_t pid);
  // Running, and so listed in snapshots, at the clock's present time.
  bool running(std::uint32_t pid) const;

  // Process snapshots that fail, counted from 1 over the double's life, and
  // the last-error code they give.
  std::set<int> failingSnapshots;
  std::uint32_t snapshotError = kErrorNotEnoughMemory;

  // CreateMutexW fails (no handle) with this code.
  std::optional<std::uint32_t> mutexError;
  // Named objects that another process holds open: creating one of these
  // names gives a handle and ERROR_ALREADY_EXISTS.
  std::set<std::string> heldElsewhere;
  // True while the named object exists: held elsewhere or by an open handle.
  bool mutexExists(std::string_view name) const;

  // The system's texts; a code without one gives "system error <code>".
  std::map<std::uint32_t, std::string> errorTexts = {
      {kErrorAccessDenied, "Access is denied."},
      {kErrorInvalidHandle, "The handle is invalid."},
      {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command."},
      {kErrorInvalidParameter, "The parameter is incorrect."},
  };

  // Every call in order, written like "OpenProcess(0x100000, 42)",
  // "WaitForSingleObject(<handle>, 500)", "CloseHandle(<handle>)".
  std::vector<std::string> calls;
  // How many calls were made of the one named like in `calls`.
  int callCount(std::string_view name) const;
  // The milliseconds of every WaitForSingleObject call.
  std::vector<std::uint32_t> waitSteps;
  // The processes whose termination was asked for, with the exit code.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> terminateRequests;
  // For each snapshot taken, how many entries the walks read from it.
  std::vector<int> entriesRead;

  // Handles handed out and not yet closed.
  std::vector<Handle> openHandles() const;
  int handlesOpened() const { return handlesOpened_; }
  // Calls with a handle that was never handed out, already closed, or of the
  // wrong kind or access (a wait on a handle without SYNCHRONIZE, ...).
  int misuses() const { return misuses_; }

  Result createMutex(std::string_view name) override;
  Result openProcess(std::uint32_t access, std::uint32_t pid) override;
  std::uint32_t waitForSingleObject(Handle process, std::uint32_t milliseconds) override;
  void terminateProcess(Handle process, std::uint32_t exitCode) override;
  Result createProcessSnapshot() override;
  bool firstProcess(Handle snapshot, ProcessEntry& entry) override;
  bool nextProcess(Handle snapshot, ProcessEntry& entry) override;
  void closeHandle(Handle handle) override;
  std::string errorText(std::uint32_t code) override;

 private:
  enum class Kind { Process, Snapshot, Mutex };
  struct OpenHandle {
    Kind kind = Kind::Process;
    std::uint32_t access = 0;  // processes
    Process* process = nullptr;
    std::vector<ProcessEntry> entries{};  // snapshots: the processes listed when it was taken
    std::size_t next = 0;
    int snapshotIndex = 0;
    std::string name{};  // mutexes
  };

  Time now() const;
  bool runningAt(const Process& p, Time t) const;
  // When a running process will end by itself or by its termination.
  std::optional<Time> endTime(const Process& p) const;
  Handle newHandle(OpenHandle h);
  OpenHandle* find(Handle handle, Kind kind);
  bool readEntry(Handle snapshot, ProcessEntry& entry, bool first);

  FakeClock* clock_ = nullptr;
  std::deque<Process> processes_;
  std::map<Handle, OpenHandle> handles_;
  Handle nextHandle_ = 0x100;
  int handlesOpened_ = 0;
  int misuses_ = 0;
  int snapshotsTaken_ = 0;
};

}  // namespace updater::testing
