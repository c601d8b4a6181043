#pragma once

#include <string>
#include <string_view>

namespace updater::platform {

enum class StreamWrite {
  Done,
  Failed,
  // The stream is a pipe whose reader has gone: nothing written to it will
  // ever be read, now or later.
  ReaderGone,
};

// Each call is one write. A Windows console receives the text as UTF-16
// (so Cyrillic shows correctly); a redirected stream receives the bytes.
StreamWrite writeStdout(std::string_view text);
StreamWrite writeStderr(std::string_view text);

// Run first thing in main. On Linux: gives a process started with closed
// standard descriptors the null device on them, so that no file opened later
// takes their numbers and receives console output; and ignores SIGPIPE, so
// that a write to a pipe without a reader fails with EPIPE like any other
// failed write instead of ending the process (processes the updater starts
// get the default disposition back). Nothing to do on Windows.
void prepareStandardStreams();

// False when the process has no standard output at all (a Windows process
// started detached, a closed descriptor 1 on Linux).
bool stdoutAvailable();

// Reads and drops standard input up to and including the next line feed,
// or to the end of input or an error: the wait for Enter.
void skipStdinLine();

}  // namespace updater::platform
