#pragma once

#include <windows.h>

#include "base/error.h"

// The access list of what the updater creates in the temporary folder: the
// owner, SYSTEM and the Administrators have full control, nobody else has
// anything, and nothing is inherited from the folder above (protected). The
// owner is the token's default owner: the user, or the Administrators group
// for an elevated run, so that the user's programs that run without
// elevation cannot change what an elevated updater will run or read back.
namespace updater::platform::win32 {

class PrivateSecurity {
 public:
  PrivateSecurity() = default;
  PrivateSecurity(PrivateSecurity&& other) noexcept;
  PrivateSecurity& operator=(PrivateSecurity&&) = delete;
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  ~PrivateSecurity();

  enum class For { File, Directory };
  // For a directory the entries are inherited by everything created in it.
  static Expected<PrivateSecurity> create(For target);

  // For CreateFileW and CreateDirectoryW; valid as long as this object.
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace updater::platform::win32
