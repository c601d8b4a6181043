/*
 * Reports an unhandled Windows exception and then ends the process. installFatalHandler prepares
 * the report and the UTC offset in static storage and registers the filter last. When an exception
 * arrives, the filter saves the stack's return addresses in a static array, describes the
 * exception in fixed-size text and calls fatal::writeReport, which does its input and output
 * through the table of primitives. One of those primitives prints the saved addresses.
 */
#include "platform/fatal_handler.h"

#include <windows.h>

#include "platform/clock.h"
#include "platform/fatal_report.h"
#include "platform/win32/frames.h"
#include "platform/win32/handle_io.h"
#include "platform/win32/wide.h"

// The filter runs when memory may be corrupt: it uses plain Win32 calls and
// memory prepared at installation.
namespace updater::platform {
namespace {

// Set by installFatalHandler before the filter is registered; the filter dereferences it without a
// check.
fatal::Prepared* prepared = nullptr;
long utcOffset = 0;
// The array's length is repeated as 62 in the captureFrames call, and the two must change
// together.
void* frames[62];
int frameCount = 0;

// Paths in the report are UTF-8; Win32 wants UTF-16. A fixed buffer keeps
// the conversion off the heap.
bool toWide(const char* path, wchar_t* out, int size) {
  // The length -1 converts the terminating null too. A path that does not fit in `size` units
  // makes the call return 0, so it is refused rather than cut short.
  return MultiByteToWideChar(CP_UTF8, 0, path, -1, out, size) > 0;
}

// The entries are matched by position, so their order must follow fatal::Primitives. The leading
// void* of each callback is the context, null here and unused, since the callbacks work on this
// file's statics.
const fatal::Primitives primitives{
    nullptr,
    [](void*, const char* s, std::size_t n) { win32::writeAll(GetStdHandle(STD_ERROR_HANDLE), s, n); },
    [](void*, const char* path) -> void* {
      wchar_t w[1024];
      if (!toWide(path, w, 1024)) return nullptr;
      // Append access adds to an existing report instead of overwriting it, and OPEN_ALWAYS
      // creates the file when it is missing. Failure is turned into null, because
      // INVALID_HANDLE_VALUE is not null.
      HANDLE h = CreateFileW(w, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      return h == INVALID_HANDLE_VALUE ? nullptr : h;
    },
    [](void*, void* file, const char* s, std::size_t n) { win32::writeAll(static_cast<HANDLE>(file), s, n); },
    [](void*, void* file) {
      // A null file sends the stack to standard error. The frames are those that
      // onUnhandledException captured; before that frameCount is 0 and nothing is printed.
      HANDLE h = file == nullptr ? GetStdHandle(STD_ERROR_HANDLE) : static_cast<HANDLE>(file);
      for (int i = 0; i < frameCount; ++i) {
        fatal::FixedText line;
        win32::describeFrame(frames[i], line);
        win32::writeAll(h, line.data(), line.size());
      }
    },
    [](void*, void* file) { CloseHandle(static_cast<HANDLE>(file)); },
    [](void*, const char* path) {
      wchar_t w[1024];
      if (!toWide(path, w, 1024)) return false;
      // A directory that is already there counts as success. Missing parents are not created.
      return CreateDirectoryW(w, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
    },
    [](void*) { win32::skipLine(GetStdHandle(STD_INPUT_HANDLE)); },
    [](void*, std::int64_t& unixNow, long& utcOffsetSeconds) {
      unixNow = unixSeconds();
      // The offset worked out at installation, so that no time zone query is needed while
      // crashing.
      utcOffsetSeconds = utcOffset;
    },
};

const char* exceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer divide by zero";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "array bounds exceeded";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    default: return "unhandled exception";
  }
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
  // Captured before the report starts, because the frames callback reads these statics during
  // writeReport.
  frameCount = win32::captureFrames(frames, 62, 0);
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  fatal::FixedText what;
  what.add("exception ");
  what.hex(record->ExceptionCode);
  what.add(" (");
  what.add(exceptionName(record->ExceptionCode));
  what.add(") at ");
  what.hex(reinterpret_cast<std::uintptr_t>(record->ExceptionAddress));
  // For an access violation the first parameter tells the kind of access, 1 being a write, and the
  // second is the address that was touched. The parameter count is checked before either is read.
  if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
    what.add(record->ExceptionInformation[0] == 1 ? ", writing " : ", reading ");
    what.hex(record->ExceptionInformation[1]);
  }
  fatal::writeReport(*prepared, primitives, std::string_view(what.data(), what.size()));
  // Ends the process at once with exit code 1, without running destructors or exit handlers that
  // might touch damaged memory.
  TerminateProcess(GetCurrentProcess(), 1);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

const fatal::Primitives& fatal::systemPrimitives() { return primitives; }

void installFatalHandler(const FatalReportSetup& setup) {
  // Static, because the filter uses it long after this function has returned.
  static fatal::Prepared storage;
  storage = fatal::prepare(setup);
  TIME_ZONE_INFORMATION tz;
  const DWORD mode = GetTimeZoneInformation(&tz);
  // Windows counts the bias in minutes to add to local time to get UTC, the opposite sign of a UTC
  // offset. With Bias -60 and DaylightBias -60 in summer the sum is -120, and the offset becomes
  // 7200 seconds.
  long bias = tz.Bias;
  if (mode == TIME_ZONE_ID_DAYLIGHT) bias += tz.DaylightBias;
  if (mode == TIME_ZONE_ID_STANDARD) bias += tz.StandardBias;
  utcOffset = -bias * 60;
  prepared = &storage;
  // No error dialog boxes: the report is the user's answer.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // Registered last, once everything the filter reads is in place.
  SetUnhandledExceptionFilter(onUnhandledException);
}

}  // namespace updater::platform
