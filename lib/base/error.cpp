/*
 * Builds errors that carry a kind, a system code or a chain of causes, which errorIs walks from
 * the outermost inwards.
 */
#include "base/error.h"

#include <utility>

namespace updater {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::os(std::string message, std::int64_t code, ErrorKind kind) {
  Error e(std::move(message), kind);
  e.osCode_ = code;
  return e;
}

Error Error::wrap(std::string_view context, Error cause) {
  // The text is copied from the cause before the next line moves it away; the new error's own kind
  // stays Other.
  Error e(fmt::format("{}: {}", context, cause.message()));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::print(std::string_view context, const Error& cause) {
  return Error(fmt::format("{}: {}", context, cause.message()));
}

bool errorIs(const Error& error, ErrorKind kind) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return true;
  }
  return false;
}

}  // namespace updater
