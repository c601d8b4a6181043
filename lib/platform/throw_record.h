#pragma once

#include <string>

// The record behind lastThrowStackTrace, kept by each platform's hook on the
// C++ runtime's throw. Internal to platform/.
namespace updater::platform {

struct ThrowRecord {
  static constexpr int kMaxFrames = 64;
  const void* object = nullptr;
  int count = 0;
  void* frames[kMaxFrames];
};

// This thread's record of its last throw.
ThrowRecord& lastThrowRecord();

// The platform's text for return addresses of this process, one line each.
std::string describeReturnAddresses(void* const* frames, int count);

}  // namespace updater::platform
