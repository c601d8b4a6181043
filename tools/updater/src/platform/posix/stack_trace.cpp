/*
 * Renders the current call stack as text with readable C++ names. It allocates, so it is not for
 * signal handlers.
 */
#include "platform/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <string_view>

namespace updater::platform {
namespace {

// "binary(mangled+0x1f) [0x...]" with the mangled name made readable.
std::string readableFrame(std::string_view raw) {
  const auto open = raw.find('(');
  const auto plus = raw.find('+', open == std::string_view::npos ? 0 : open);
  // "prog(+0x1f)" has no name to demangle and is returned as it is.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(raw);
  }
  const std::string mangled(raw.substr(open + 1, plus - open - 1));
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  // Plain C names such as "main" also end here, because they are not mangled.
  if (status != 0 || demangled == nullptr) return std::string(raw);
  std::string out(raw.substr(0, open + 1));
  out += demangled;
  out += raw.substr(plus);
  // __cxa_demangle allocates its result with malloc.
  std::free(demangled);
  return out;
}

}  // namespace

std::string currentStackTrace() {
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    out += "  ";
    // If the symbols could not be allocated, each frame still gets a line.
    out += symbols != nullptr ? readableFrame(symbols[i]) : std::string("?");
    out += '\n';
  }
  // The strings share one block with the array, so only the array is freed.
  std::free(symbols);
  return out;
}

}  // namespace updater::platform
