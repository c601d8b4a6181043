#pragma once

#include "platform/clock.h"
#include "platform/file_system.h"

namespace updater {

// What the install engine works through: the file system and the clock of
// its retry pauses, the system's unless a test hands it fakes.
struct EngineIo {
  platform::FileSystem& fs = platform::systemFileSystem();
  platform::Clock& clock = platform::systemClock();
};

}  // namespace updater
