/*
 * Writes text to the process's standard streams and skips a line of standard input. Both writers
 * go through writeTo, which looks up the handle on each call, picks the console or the byte path,
 * and sorts failures into a reader that has gone and the rest. No state is kept between calls.
 */
#include "platform/console.h"

#include <windows.h>

#include "platform/win32/handle_io.h"
#include "platform/win32/wide.h"

namespace updater::platform {
namespace {

StreamWrite writeTo(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  // GetStdHandle gives null when the process has no such stream, as a windowed program may not,
  // and INVALID_HANDLE_VALUE on failure.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return StreamWrite::Failed;
  DWORD mode = 0;
  // GetConsoleMode succeeds for console handles alone, which tells a console from a file or pipe;
  // those get the UTF-8 bytes unchanged.
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 correctly whatever its code page.
    const std::wstring w = win32::wide(text);
    DWORD written = 0;
    return WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr) ? StreamWrite::Done
                                                                                          : StreamWrite::Failed;
  }
  if (win32::writeAll(h, text.data(), text.size())) return StreamWrite::Done;
  // A pipe whose reading end has been closed.
  const DWORD err = GetLastError();
  return err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE ? StreamWrite::ReaderGone : StreamWrite::Failed;
}

}  // namespace

StreamWrite writeStdout(std::string_view text) { return writeTo(STD_OUTPUT_HANDLE, text); }
StreamWrite writeStderr(std::string_view text) { return writeTo(STD_ERROR_HANDLE, text); }

// Nothing to set up: Windows reports a closed pipe as an error from the write, not as a signal,
// and writeTo turns that into ReaderGone.
void prepareStandardStreams() {}

bool stdoutAvailable() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

void skipStdinLine() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) win32::skipLine(h);
}

}  // namespace updater::platform
