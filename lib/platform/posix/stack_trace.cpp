#include "platform/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/throw_record.h"

namespace updater::platform {
namespace {

// "binary(mangled+0x1f) [0x...]" with the mangled name made readable.
std::string readableFrame(std::string_view raw) {
  const auto open = raw.find('(');
  const auto plus = raw.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(raw);
  }
  const std::string mangled(raw.substr(open + 1, plus - open - 1));
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return std::string(raw);
  std::string out(raw.substr(0, open + 1));
  out += demangled;
  out += raw.substr(plus);
  std::free(demangled);
  return out;
}

}  // namespace

std::string describeReturnAddresses(void* const* frames, int count) {
  // A return address may already lie in the next function when the call was
  // the last instruction of its caller (a call that never returns, such as a
  // throw): name the instruction before it.
  std::vector<void*> calls(frames, frames + count);
  for (void*& call : calls) call = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(call) - 1);
  char** symbols = ::backtrace_symbols(calls.data(), count);
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "  ";
    out += symbols != nullptr ? readableFrame(symbols[i]) : std::string("?");
    out += '\n';
  }
  std::free(symbols);
  return out;
}

std::string currentStackTrace() {
  void* frames[ThrowRecord::kMaxFrames * 2];
  const int count = ::backtrace(frames, static_cast<int>(std::size(frames)));
  // Frame 0 is this function.
  return count > 1 ? describeReturnAddresses(frames + 1, count - 1) : std::string();
}

}  // namespace updater::platform
