#pragma once

#include <functional>
#include <string_view>

#include "platform/console.h"
#include "platform/file_system.h"

namespace updater::release {

// What a command of kaldo-release works through: the file system and its
// two output streams, the system's unless a test hands it others.
struct CommandIo {
  platform::FileSystem& fs = platform::systemFileSystem();
  std::function<void(std::string_view)> out = [](std::string_view text) { platform::writeStdout(text); };
  std::function<void(std::string_view)> err = [](std::string_view text) { platform::writeStderr(text); };
};

}  // namespace updater::release
