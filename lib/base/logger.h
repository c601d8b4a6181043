#pragma once

#include <string_view>

#include <fmt/format.h>

namespace updater {

// Where every operation reports its progress, one line per call. The run's
// logger (run/logging.h) writes the lines to the console and the log files;
// tests record them.
class Logger {
 public:
  virtual ~Logger() = default;
  // `sourceFile` and `sourceLine` name the statement that logged the line.
  virtual void log(std::string_view sourceFile, int sourceLine, std::string_view message) = 0;
};

// Logs a {fmt} formatted line with the statement's source location.
#define ULOG(logger, ...) (logger).log(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

}  // namespace updater
