/*
 * Simulates processes, mutexes, snapshots and their handles in memory, with time taken from the
 * fake clock. Whether a process runs is not stored but worked out from its end time whenever it is
 * asked, so moving the clock is enough to end one. Calls that take a handle look it up in one
 * shared table, and a wrong one is counted as a misuse instead of stopping the test. Each system
 * call is logged before it can fail, so failed calls show up in the record too.
 */
#include "support/fake_kernel.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace updater::testing {

FakeKernel::Process& FakeKernel::addProcess(Process process) {
  processes_.push_back(std::move(process));
  return processes_.back();
}

FakeKernel::Process& FakeKernel::process(std::uint32_t pid) {
  // The latest one wins, as a reused id names the newer process.
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    if (it->pid == pid) return *it;
  }
  throw std::logic_error(fmt::format("FakeKernel: no process {}", pid));
}

bool FakeKernel::running(std::uint32_t pid) const {
  return std::any_of(processes_.begin(), processes_.end(),
                     [&](const Process& p) { return p.pid == pid && runningAt(p, now()); });
}

bool FakeKernel::mutexExists(std::string_view name) const {
  if (heldElsewhere.count(std::string(name)) > 0) return true;
  return std::any_of(handles_.begin(), handles_.end(),
                     [&](const auto& h) { return h.second.kind == Kind::Mutex && h.second.name == name; });
}

int FakeKernel::callCount(std::string_view name) const {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
    // The parenthesis must follow directly, so that a name does not also count calls whose longer
    // names begin with it.
    return c.size() > name.size() && c.compare(0, name.size(), name) == 0 && c[name.size()] == '(';
  }));
}

std::vector<Kernel::Handle> FakeKernel::openHandles() const {
  std::vector<Handle> open;
  for (const auto& [handle, unused] : handles_) open.push_back(handle);
  return open;
}

FakeKernel::Time FakeKernel::now() const { return clock_ != nullptr ? clock_->now() : Time{0}; }

bool FakeKernel::runningAt(const Process& p, Time t) const {
  if (p.ended) return false;
  const auto end = endTime(p);
  // The end moment itself no longer counts as running: a process that ends at 5 s runs at 4.999 s
  // but not at 5 s.
  return !end || t < *end;
}

std::optional<FakeKernel::Time> FakeKernel::endTime(const Process& p) const {
  std::optional<Time> end = p.endsAt;
  if (p.terminatedAt) {
    // The earlier end wins. Terminated at 2 s with an exit delay of 3 s, a process ends at 5 s,
    // unless it would have ended by itself at 4 s.
    const Time killed = *p.terminatedAt + p.exitDelay;
    if (!end || killed < *end) end = killed;
  }
  return end;
}

Kernel::Handle FakeKernel::newHandle(OpenHandle h) {
  const Handle handle = nextHandle_;
  // Numbers only go up (0x100, 0x104, ...) and are not reused, so a call with a closed handle
  // finds nothing and is counted as a misuse.
  nextHandle_ += 4;
  handles_.emplace(handle, std::move(h));
  ++handlesOpened_;
  return handle;
}

FakeKernel::OpenHandle* FakeKernel::find(Handle handle, Kind kind) {
  const auto it = handles_.find(handle);
  if (it == handles_.end() || it->second.kind != kind) {
    ++misuses_;
    return nullptr;
  }
  return &it->second;
}

Kernel::Result FakeKernel::createMutex(std::string_view name) {
  calls.push_back(fmt::format("CreateMutexW({})", name));
  if (mutexError) return {kNoHandle, *mutexError};
  // This has to be asked before the new handle is added, because that handle would itself make the
  // name exist.
  const bool existed = mutexExists(name);
  const Handle handle = newHandle({.kind = Kind::Mutex, .name = std::string(name)});
  return {handle, existed ? kErrorAlreadyExists : 0u};
}

Kernel::Result FakeKernel::openProcess(std::uint32_t access, std::uint32_t pid) {
  calls.push_back(fmt::format("OpenProcess(0x{:x}, {})", access, pid));
  const auto it = std::find_if(processes_.rbegin(), processes_.rend(), [&](const Process& p) { return p.pid == pid; });
  if (it == processes_.rend()) return {kNoHandle, kErrorInvalidParameter};
  if (it->openError) return {kNoHandle, *it->openError};
  // The handle keeps a pointer into the deque, which stays valid because adding at the end of a
  // deque does not move its elements. A process that has ended can be opened as well.
  return {newHandle({.kind = Kind::Process, .access = access, .process = &*it}), 0};
}

std::uint32_t FakeKernel::waitForSingleObject(Handle process, std::uint32_t milliseconds) {
  calls.push_back(fmt::format("WaitForSingleObject(0x{:x}, {})", process, milliseconds));
  waitSteps.push_back(milliseconds);
  const Time step = std::chrono::milliseconds(milliseconds);
  // A wait that fails still takes its time here, so that a loop around it
  // reaches its deadline instead of spinning on a clock that stands still.
  const auto notYet = [&](std::uint32_t result) {
    if (clock_ != nullptr) clock_->advance(step);
    return result;
  };
  OpenHandle* h = find(process, Kind::Process);
  if (h == nullptr) return notYet(kWaitFailed);
  if ((h->access & kSynchronize) == 0) {
    ++misuses_;
    return notYet(kWaitFailed);
  }
  const Process& p = *h->process;
  if (!runningAt(p, now())) return kWaitObject0;
  // The clock moves only as far as the end: a 500 ms wait on a process with 200 ms left advances
  // 200 ms and succeeds. This comes before waitResult, which therefore applies only to steps the
  // process outlives.
  if (const auto end = endTime(p); clock_ != nullptr && end && *end - now() <= step) {
    clock_->advance(*end - now());
    return kWaitObject0;
  }
  return notYet(p.waitResult.value_or(kWaitTimeout));
}

void FakeKernel::terminateProcess(Handle process, std::uint32_t exitCode) {
  calls.push_back(fmt::format("TerminateProcess(0x{:x}, {})", process, exitCode));
  OpenHandle* h = find(process, Kind::Process);
  if (h == nullptr) return;
  if ((h->access & kProcessTerminate) == 0) {
    ++misuses_;
    return;
  }
  Process& p = *h->process;
  // Noted before the check below, so requests against immortal or already ended processes are
  // recorded too.
  terminateRequests.emplace_back(p.pid, exitCode);
  if (p.immortal || !runningAt(p, now())) return;
  p.terminatedAt = now();
  p.exitCode = exitCode;
}

Kernel::Result FakeKernel::createProcessSnapshot() {
  calls.push_back("CreateToolhelp32Snapshot(0x2, 0)");
  ++snapshotsTaken_;
  // A failing snapshot uses up its number but adds no element to entriesRead, whose indexes
  // therefore count successful snapshots only.
  if (failingSnapshots.count(snapshotsTaken_) > 0) return {kInvalidHandle, snapshotError};
  OpenHandle h{.kind = Kind::Snapshot, .snapshotIndex = static_cast<int>(entriesRead.size())};
  // The list is copied now, so a process that ends during the walk is still returned by it.
  for (const Process& p : processes_) {
    if (runningAt(p, now())) h.entries.push_back({p.pid, p.imageName});
  }
  entriesRead.push_back(0);
  return {newHandle(std::move(h)), 0};
}

bool FakeKernel::readEntry(Handle snapshot, ProcessEntry& entry, bool first) {
  OpenHandle* h = find(snapshot, Kind::Snapshot);
  if (h == nullptr) return false;
  if (first) h->next = 0;
  if (h->next >= h->entries.size()) return false;
  entry = h->entries[h->next++];
  // Only delivered entries count; the final call that finds the end adds nothing. Starting the
  // walk again adds to the same counter.
  ++entriesRead[static_cast<std::size_t>(h->snapshotIndex)];
  return true;
}

bool FakeKernel::firstProcess(Handle snapshot, ProcessEntry& entry) {
  calls.push_back(fmt::format("Process32FirstW(0x{:x})", snapshot));
  return readEntry(snapshot, entry, true);
}

bool FakeKernel::nextProcess(Handle snapshot, ProcessEntry& entry) {
  calls.push_back(fmt::format("Process32NextW(0x{:x})", snapshot));
  return readEntry(snapshot, entry, false);
}

void FakeKernel::closeHandle(Handle handle) {
  calls.push_back(fmt::format("CloseHandle(0x{:x})", handle));
  if (handles_.erase(handle) == 0) ++misuses_;
}

std::string FakeKernel::errorText(std::uint32_t code) {
  const auto it = errorTexts.find(code);
  return it != errorTexts.end() ? it->second : fmt::format("system error {}", code);
}

}  // namespace updater::testing
