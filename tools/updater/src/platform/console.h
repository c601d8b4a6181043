#pragma once

#include <string>
#include <string_view>

namespace updater::platform {

// Each call is one write. A Windows console receives the text as UTF-16
// (so Cyrillic shows correctly); a redirected stream receives the bytes.
// False when the write failed.
bool writeStdout(std::string_view text);
bool writeStderr(std::string_view text);

// Gives a process started with closed standard descriptors (Linux) the null
// device on them, so that no file opened later takes their numbers and
// receives console output. Nothing to do on Windows.
void prepareStandardStreams();

// False when the process has no standard output at all (a Windows process
// started detached, a closed descriptor 1 on Linux).
bool stdoutAvailable();

// Reads and drops standard input up to and including the next line feed,
// or to the end of input or an error: the wait for Enter.
void skipStdinLine();

}  // namespace updater::platform
