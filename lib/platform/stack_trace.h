#pragma once

#include <optional>
#include <string>

namespace updater::platform {

// The frames of the calling thread, innermost first, one per line.
std::string currentStackTrace();

// The frames of the calling thread where it last threw a C++ exception,
// innermost first (the throw machinery left out): the place a failure came
// from, which a trace taken where the exception was caught no longer shows.
// Nothing when the thread has not thrown, or when `thrown` is given and the
// last throw was of another object (the address of the thrown object).
std::optional<std::string> lastThrowStackTrace(const void* thrown = nullptr);

}  // namespace updater::platform
