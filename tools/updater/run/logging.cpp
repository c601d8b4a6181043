/*
 * Carries the run's messages to standard output, the main log file and the early log. The logger
 * formats and masks a line once, then offers it to its sinks in order until one reports failure. A
 * sink whose destination is absent therefore reports success, so that the later ones still get the
 * line. Early notes bypass the logger and go straight to their own file, which lets them record
 * problems met while the main log is being opened.
 */
#include "run/logging.h"

#include "base/format.h"
#include "base/paths.h"
#include "base/url.h"
#include "platform/process.h"

namespace updater {

std::string earlyTimestamp(const platform::CivilTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", t.year, t.month, t.day, t.hour, t.minute, t.second,
                     t.millisecond);
}

std::string loggerTimestamp(const platform::CivilTime& t) {
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

EarlyLog::EarlyLog(platform::AppendFile file, LocalClock clock) : file_(std::move(file)), clock_(std::move(clock)) {}

// Masks credentials itself, because these lines do not pass through the logger. The flush follows
// only a write that succeeded.
void EarlyLog::note(std::string_view message) {
  if (!file_.isOpen()) return;
  const std::string line = fmt::format("[{}] {}\n", earlyTimestamp(clock_()), redactCredentials(message));
  if (file_.write(line)) (void)file_.sync();
}

bool EarlyLog::writeLine(std::string_view line) {
  // An early log that was never opened, or is closed, counts as delivered. Unlike note, this path
  // does not flush to the disk.
  if (!file_.isOpen()) return true;
  return file_.write(line).has_value();
}

OpenedEarlyLog openEarlyLog(const std::string& tempDir, const std::string& publicDir, LocalClock clock) {
  // The folders are shared with other users on Linux: a planted link must
  // not redirect the log.
  OpenedEarlyLog opened;
  // Without a temporary folder, straight to the public one: a bare name
  // would land in the working directory.
  Expected<platform::AppendFile> file = fail("no temporary folder");
  if (!tempDir.empty()) {
    opened.path = paths::join({tempDir, kEarlyLogName});
    file = platform::AppendFile::open(opened.path, platform::AppendFile::Links::NoFollow);
  }
  // Also taken when there is no temporary folder, since the result starts out as a failure.
  if (!file) {
    opened.path = paths::join({publicDir, kEarlyLogName});
    file = platform::AppendFile::open(opened.path, platform::AppendFile::Links::NoFollow);
  }
  if (file) opened.log = EarlyLog(std::move(*file), std::move(clock));
  return opened;
}

// The sinks are borrowed pointers and must stay valid for as long as the logger is used.
LineLogger::LineLogger(std::vector<LineSink*> sinks, LocalClock clock)
    : sinks_(std::move(sinks)), clock_(std::move(clock)) {}

void LineLogger::log(std::string_view sourceFile, int sourceLine, std::string_view message) {
  // Both separators are accepted: "run/logging.cpp" and "run\logging.cpp" are each shown as
  // "logging.cpp".
  const auto slash = sourceFile.find_last_of("/\\");
  if (slash != std::string_view::npos) sourceFile.remove_prefix(slash + 1);
  // A password in a URL never reaches the console or a log file, whoever
  // formatted the line.
  std::string line = fmt::format("[Updater] {} {}:{}: {}", loggerTimestamp(clock_()), sourceFile, sourceLine,
                                 redactCredentials(message));
  // The fixed prefix keeps the line from being empty, so back() is valid. A message that already
  // ends in a newline gets no second one.
  if (line.back() != '\n') line += '\n';
  for (LineSink* sink : sinks_) {
    if (!sink->writeLine(line)) break;
  }
}

void fatalStop(Logger& logger, std::string_view sourceFile, int sourceLine, std::string_view message) {
  logger.log(sourceFile, sourceLine, message);
  platform::exitProcess(1);
}

bool StdoutSink::writeLine(std::string_view line) {
  // The write that finds the reader gone sets the flag and still returns true; later lines skip
  // the stream entirely. A plain failure returns false and sets no flag, so the next line tries
  // the stream again.
  if (readerGone_) return true;
  switch (write_(line)) {
    case platform::StreamWrite::Done:
      return true;
    case platform::StreamWrite::ReaderGone:
      readerGone_ = true;
      return true;
    case platform::StreamWrite::Failed:
      break;
  }
  return false;
}

bool RunLogs::FileSink::writeLine(std::string_view line) {
  // After closeMainLog, lines pass by here and still reach the early log.
  if (!file_.isOpen()) return true;
  return file_.write(line).has_value();
}

bool RunLogs::EarlySink::writeLine(std::string_view line) { return early_.writeLine(line); }

// The sinks refer to members of this object and the logger holds their addresses, so the object
// must stay where it was built; open hands it out behind a pointer for that. The logger is
// declared last and so is built after the sinks it points to.
RunLogs::RunLogs(platform::AppendFile mainLog, EarlyLog& early, const Settings& settings)
    : mainLog_(std::move(mainLog)),
      mainSink_(mainLog_),
      earlySink_(early),
      logger_(settings.withStdout ? std::vector<LineSink*>{&stdout_, &mainSink_, &earlySink_}
                                  : std::vector<LineSink*>{&mainSink_, &earlySink_},
              settings.clock) {}

// Returns a usable logger even when no main log could be opened; lines then go to the remaining
// sinks.
std::unique_ptr<RunLogs> RunLogs::open(const Settings& settings, EarlyLog& early) {
  platform::AppendFile mainLog;
  if (!settings.logOption.empty()) {
    if (auto made = platform::createDirectories(paths::dir(settings.logOption)); !made) {
      earlyLog(early, "WARNING: could not mkdir for --log file {}: {}", goQuote(settings.logOption),
               made.error().message());
    } else if (auto file = platform::AppendFile::open(settings.logOption); !file) {
      earlyLog(early, "WARNING: could not open --log file {}: {}", goQuote(settings.logOption),
               file.error().message());
    } else {
      mainLog = std::move(*file);
    }
  }
  // Reached with no open file either because no path was given or because that path failed.
  // Without a temporary folder, a bare file name would land in the working directory.
  if (!mainLog.isOpen() && settings.tempDir.empty()) {
    earlyLog(early, "WARNING: could not open fallback log: no temporary folder");
  } else if (!mainLog.isOpen()) {
    // The name carries the start time in Unix seconds: at 1700000000 it is
    // "kaldo_updater_1700000000.log". Unlike the path the user typed, it is opened without
    // following links.
    const std::string fallback = paths::join(
        {settings.tempDir, fmt::format("kaldo_updater_{}.log", platform::toUnixSeconds(settings.clock()))});
    if (auto file = platform::AppendFile::open(fallback, platform::AppendFile::Links::NoFollow); file) {
      mainLog = std::move(*file);
      earlyLog(early, "Main log unavailable, using fallback: {}", fallback);
    } else {
      earlyLog(early, "WARNING: could not open fallback log: {}", file.error().message());
    }
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<RunLogs>(new RunLogs(std::move(mainLog), early, settings));
}

}  // namespace updater
