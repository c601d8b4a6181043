#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/logger.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"

namespace updater {

using LocalClock = std::function<platform::CivilTime()>;

// The early log's file name, the same in the temporary and the public folder.
inline constexpr std::string_view kEarlyLogName = "kaldo_updater_early.log";

// "2026-10-04 10:27:58.041"
std::string earlyTimestamp(const platform::CivilTime& t);
// "2026/10/04 10:27:58"
std::string loggerTimestamp(const platform::CivilTime& t);

// The first record of a run, opened before the command line is read. It may
// be absent; then every note does nothing.
class EarlyLog {
 public:
  EarlyLog() = default;
  explicit EarlyLog(platform::AppendFile file, LocalClock clock = platform::localNow);

  bool isOpen() const { return file_.isOpen(); }
  // One "[timestamp] message" line in a single write, flushed to the disk at
  // once. Failures are ignored.
  void note(std::string_view message);
  // A line of the logger, one write. False when the write failed.
  bool writeLine(std::string_view line);
  void close() { file_.close(); }

 private:
  platform::AppendFile file_;
  LocalClock clock_ = platform::localNow;
};

struct OpenedEarlyLog {
  EarlyLog log;
  std::string path;  // the path tried last, also when nothing could be opened
};

// The early log in the temporary folder, else in the public folder.
OpenedEarlyLog openEarlyLog(const std::string& tempDir, const std::string& publicDir,
                            LocalClock clock = platform::localNow);

template <typename... Args>
void earlyLog(EarlyLog& log, fmt::format_string<Args...> format, Args&&... args) {
  if (log.isOpen()) log.note(fmt::format(format, std::forward<Args>(args)...));
}

// A destination of logger lines.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // One write of the whole line; false when it failed.
  virtual bool writeLine(std::string_view line) = 0;
};

// The run's logger. Each line goes to the sinks in their order; a sink that
// fails ends that line's delivery.
class LineLogger : public Logger {
 public:
  explicit LineLogger(std::vector<LineSink*> sinks, LocalClock clock = platform::localNow);

  // "[Updater] 2026/10/04 10:27:58 file.cpp:123: message\n"
  void log(std::string_view sourceFile, int sourceLine, std::string_view message) override;

 private:
  std::vector<LineSink*> sinks_;
  LocalClock clock_;
};

// The fatal stop: logs the line and ends the process at once with status 1,
// giving nothing back.
[[noreturn]] void fatalStop(Logger& logger, std::string_view sourceFile, int sourceLine, std::string_view message);

// Standard output as a sink. Once its reader has gone (a closed pipe), the
// stream is left out like a missing one: its failure must not keep the lines
// from the log files, which are then the only record of the run.
class StdoutSink : public LineSink {
 public:
  using Writer = platform::StreamWrite (*)(std::string_view);
  explicit StdoutSink(Writer write = platform::writeStdout) : write_(write) {}
  bool writeLine(std::string_view line) override;

 private:
  Writer write_;
  bool readerGone_ = false;
};

#define UFATAL(logger, ...) ::updater::fatalStop((logger), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

// The run's logger with its sinks: standard output, the main log file (the
// --log file or the fallback log in the temporary folder) and the early log.
class RunLogs {
 public:
  struct Settings {
    std::string logOption;  // --log as typed
    std::string tempDir;
    LocalClock clock = platform::localNow;
    // A process without standard output (started detached by a windowed
    // program) leaves that sink out instead of failing every line at it.
    bool withStdout = true;
  };

  // Opens the main log, noting in the early log what could not be used.
  static std::unique_ptr<RunLogs> open(const Settings& settings, EarlyLog& early);

  LineLogger& logger() { return logger_; }
  // The path of the open main log file; empty when there is none.
  const std::string& mainLogPath() const { return mainLog_.path(); }
  void closeMainLog() { mainLog_.close(); }

 private:
  RunLogs(platform::AppendFile mainLog, EarlyLog& early, const Settings& settings);

  class FileSink : public LineSink {
   public:
    explicit FileSink(platform::AppendFile& file) : file_(file) {}
    bool writeLine(std::string_view line) override;

   private:
    platform::AppendFile& file_;
  };
  class EarlySink : public LineSink {
   public:
    explicit EarlySink(EarlyLog& early) : early_(early) {}
    bool writeLine(std::string_view line) override;

   private:
    EarlyLog& early_;
  };

  platform::AppendFile mainLog_;
  StdoutSink stdout_;
  FileSink mainSink_;
  EarlySink earlySink_;
  LineLogger logger_;
};

}  // namespace updater
