/*
 * Ends or probes a process by its id, opening it with just the access right the call needs and
 * closing the handle afterwards.
 */
#include "support/process_control.h"

#include "process/kernel.h"

namespace updater::testing {

bool terminatePid(std::int64_t pid) {
  Kernel& kernel = systemKernel();
  const auto opened = kernel.openProcess(Kernel::kProcessTerminate, static_cast<std::uint32_t>(pid));
  if (opened.handle == Kernel::kNoHandle) return false;
  kernel.terminateProcess(opened.handle, 1);
  kernel.closeHandle(opened.handle);
  return true;
}

bool processRunning(std::int64_t pid) {
  Kernel& kernel = systemKernel();
  const auto opened = kernel.openProcess(Kernel::kSynchronize, static_cast<std::uint32_t>(pid));
  if (opened.handle == Kernel::kNoHandle) return false;
  // A process handle becomes signalled when the process ends; the zero timeout asks for that state
  // without waiting.
  const bool running = kernel.waitForSingleObject(opened.handle, 0) != Kernel::kWaitObject0;
  kernel.closeHandle(opened.handle);
  return running;
}

}  // namespace updater::testing
