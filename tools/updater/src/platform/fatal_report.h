#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fatal_handler.h"

// The crash report of a fatal signal or an unhandled SEH exception, written
// with plain system calls only. The sequence lives here once; each platform
// supplies the primitives.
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

// OS primitives for the report. A "file" is an opaque handle; null when it
// could not be opened.
struct Primitives {
  void (*writeStderr)(const char* s, std::size_t n);
  void* (*openAppend)(const char* path);
  void (*writeFile)(void* file, const char* s, std::size_t n);
  void (*writeTrace)(void* file);  // the captured frames; file null: standard error
  void (*closeFile)(void* file);
  bool (*makeDir)(const char* path);  // true when it exists afterwards
  void (*readLine)();
  std::int64_t (*unixNow)();
};

struct Prepared {
  FatalReportSetup setup;
  std::vector<std::string> appLogDirs;  // every folder to create, outermost first
  long utcOffsetSeconds = 0;
  char separator = '/';
};

// Fills the folders to create for setup.appLogDir.
void prepareDirs(Prepared& prepared);

// Writes the report for a failure described by `what`; returns when done
// (the caller ends the process with status 1).
void writeReport(const Prepared& prepared, const Primitives& os, const FixedText& what);

}  // namespace updater::platform::fatal
