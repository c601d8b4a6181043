#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fatal_handler.h"

// The crash report, written with plain system calls only, so that the same
// sequence serves an escaped exception and a fatal signal or unhandled SEH
// exception. Each platform supplies the primitives.
namespace updater::platform::fatal {

// Formats into a fixed buffer, without allocating.
class FixedText {
 public:
  void add(const char* s);
  void add(const char* s, std::size_t n);
  void add(const std::string& s) { add(s.data(), s.size()); }
  void number(std::int64_t v, int width = 0);
  void hex(std::uint64_t v);
  // RFC 3339 with whole seconds, the offset as Z or +hh:mm / -hh:mm.
  void rfc3339(std::int64_t unixSeconds, long utcOffsetSeconds);
  const char* data() const { return data_; }
  std::size_t size() const { return len_; }
  // NUL-terminated form (the text is cut at the buffer's end).
  const char* c_str();

 private:
  char data_[1024];
  std::size_t len_ = 0;
};

// What the report is written with. A "file" is an opaque handle, null when
// it could not be opened; `context` goes to every call.
struct Primitives {
  void* context = nullptr;
  void (*writeStderr)(void* context, const char* s, std::size_t n);
  void* (*openAppend)(void* context, const char* path);
  void (*writeFile)(void* context, void* file, const char* s, std::size_t n);
  void (*writeTrace)(void* context, void* file);  // file null: standard error
  void (*closeFile)(void* context, void* file);
  bool (*makeDir)(void* context, const char* path);  // true when it exists afterwards
  void (*waitForEnter)(void* context);
  void (*now)(void* context, std::int64_t& unixSeconds, long& utcOffsetSeconds);
};

// The platform's primitives: files opened for appending (without following
// a link on Linux), the trace of the frames the crash handler captured, the
// clock with the offset taken when the handler was installed.
const Primitives& systemPrimitives();

// Everything the report needs, computed before it may be needed.
struct Prepared {
  FatalReportSetup setup;
  std::string crashFilePrefix;          // <temp>/kaldo_updater_panic_
  std::vector<std::string> appLogDirs;  // every folder to create, outermost first
};

Prepared prepare(const FatalReportSetup& setup);

// Writes the report for a failure described by `what` and waits for Enter
// when the setup asks for it; the caller then ends the process with status 1.
void writeReport(const Prepared& prepared, const Primitives& os, std::string_view what);

}  // namespace updater::platform::fatal
