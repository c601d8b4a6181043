#include "process/updater_lock.h"

#include <memory>
#include <string>

#include "platform/os_error.h"

namespace updater {

std::pair<std::function<void()>, Status> acquireUpdaterMutex(Kernel& kernel) {
  const Kernel::Result created = kernel.createMutex(kUpdaterMutexName);
  if (created.handle == Kernel::kNoHandle) {
    Error error = Error::os("CreateMutexW: " + kernel.errorText(created.lastError), created.lastError,
                            platform::osErrorKind(created.lastError));
    return {[] {}, fail(std::move(error))};
  }
  if (created.lastError == Kernel::kErrorAlreadyExists) {
    // The handle is left open: while a refused updater runs, the object
    // stays in existence and a third updater is refused as well, even after
    // the holder has finished.
    return {[] {}, fail(Error("another updater instance is already running", ErrorKind::AlreadyExists))};
  }
  // Shared by every copy of the release, so that the handle is closed once
  // whichever copy runs first; a second close could hit a reused handle value.
  auto held = std::make_shared<Kernel::Handle>(created.handle);
  std::function<void()> release = [&kernel, held] {
    const Kernel::Handle handle = std::exchange(*held, Kernel::kNoHandle);
    if (handle != Kernel::kNoHandle) kernel.closeHandle(handle);
  };
  return {std::move(release), Status{}};
}

}  // namespace updater
