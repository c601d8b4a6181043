/*
 * Turns this thread's last recorded throw into text, giving nullopt when nothing is recorded or
 * the record belongs to another object than `thrown`; a null `thrown` accepts whatever is
 * recorded.
 */
#include "platform/stack_trace.h"
#include "platform/throw_record.h"

namespace updater::platform {

std::optional<std::string> lastThrowStackTrace(const void* thrown) {
  const ThrowRecord& record = lastThrowRecord();
  if (record.count == 0 || (thrown != nullptr && record.object != thrown)) return std::nullopt;
  return describeReturnAddresses(record.frames, record.count);
}

}  // namespace updater::platform
