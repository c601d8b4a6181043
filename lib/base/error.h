#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace updater {

// What callers may ask of an error chain, independent of the platform's codes.
enum class ErrorKind {
  Other,
  NotFound,       // the file, folder or object does not exist
  AlreadyExists,  // an exclusive creation met an existing object
  AccessDenied,   // permission or sharing violation
  Timeout,
  NotRegularFile,  // a FIFO, socket or device where a file's bytes were wanted
};

// The one error type of the program: a message, an optional wrapped cause
// and, for errors that come from the operating system, its code.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

  // An operating-system error; the message already carries the system's text.
  static Error os(std::string message, std::int64_t code, ErrorKind kind);

  // "context: cause", keeping the cause for errorIs and cause().
  static Error wrap(std::string_view context, Error cause);
  // "context: cause", with the cause's text only.
  static Error print(std::string_view context, const Error& cause);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  ErrorKind kind() const { return kind_; }
  std::optional<std::int64_t> osCode() const { return osCode_; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  std::optional<std::int64_t> osCode_;
  std::shared_ptr<const Error> cause_;
};

// True when this error or any wrapped cause is of the given kind.
bool errorIs(const Error& error, ErrorKind kind);

template <typename T>
using Expected = tl::expected<T, Error>;
// Success or an error, for operations without a value.
using Status = Expected<void>;

inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }
inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

}  // namespace updater

template <>
struct fmt::formatter<updater::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const updater::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
