#pragma once

#include "platform/fatal_report.h"

namespace updater::platform::win32 {

// Captures up to `max` return addresses of the calling thread, skipping
// `skip` innermost frames.
int captureFrames(void** frames, int max, int skip);

// "  module.exe+0x1a2b [0x00007ff6...]" for one return address, without
// allocating (used by the crash handler too).
void describeFrame(void* address, fatal::FixedText& out);

}  // namespace updater::platform::win32
