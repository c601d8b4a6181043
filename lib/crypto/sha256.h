#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace updater::crypto {

// SHA-256 through the system's implementation, which uses the processor's
// SHA instructions where it has them: OpenSSL's libcrypto on Linux, BCrypt
// on Windows.
class Sha256 {
 public:
  static Expected<Sha256> create();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  Status update(std::string_view data);
  // The digest's 32 bytes; the object is used up.
  Expected<std::string> finish();
  // The digest as 64 lower-case hexadecimal digits; the object is used up.
  Expected<std::string> finishHex();

  struct State;

 private:
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// "0a1b..." for the bytes.
std::string lowerHex(std::string_view bytes);

}  // namespace updater::crypto
