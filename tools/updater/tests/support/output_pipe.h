#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/process.h"

namespace updater::testing {

// A pipe that started programs write to and the test reads, as a caller
// reads a program's output. The reading end stays with the test.
class OutputPipe {
 public:
  enum class Writer {
    // As a caller hands its pipe to a program it starts: an inheritable
    // handle on Windows (a standard handle has to be one), close-on-exec on
    // Linux (the start puts it on descriptor 1 for the child).
    PassedAsStandardOutput,
    // Also without close-on-exec on Linux: any program started meanwhile
    // gets it unless the start keeps it back.
    Inheritable,
  };

  explicit OutputPipe(Writer writer);
  ~OutputPipe();
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  // Starts the program with the writing end as its standard output: it is
  // this process's own standard output for the moment of the start, which a
  // program started without a file for it inherits (spawn.stdoutPath must
  // be empty).
  Expected<platform::ChildProcess> startWriting(const platform::SpawnOptions& spawn);

  // Closes this process's writing end: the end of file comes once every
  // program that got it has let go of it too.
  void closeWriter();

  struct Read {
    std::string text;
    bool ended = false;  // the end of file came
  };
  // Reads until the end of file, or until `keepWaiting`, asked whenever
  // nothing came for 20 ms, says to stop.
  Read readToEnd(const std::function<bool()>& keepWaiting);
  Read readToEnd(std::chrono::milliseconds timeout);

 private:
#ifdef _WIN32
  void* read_ = nullptr;
  void* write_ = nullptr;
#else
  int read_ = -1;
  int write_ = -1;
#endif
};

}  // namespace updater::testing
