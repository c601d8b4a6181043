#include "run/startup.h"

#include <optional>
#include <set>

#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "build_config.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "run/crash_report.h"
#include "run/logging.h"
#include "run/modes.h"
#include "run/run_context.h"

namespace updater {
namespace {

struct StartupState {
  const std::vector<std::string>& args;
  std::string tempDir;  // empty when unknown: tempError says why
  std::optional<Error> tempError;
  EarlyLog& early;
  std::string earlyPath;
  CleanupRegistry& cleanups;
  std::string_view releaseKey;
};

// Restore and apply mode refuse to start without their required options,
// judged on the values as typed.
void checkRequiredOptions(const RunContext& run) {
  if (run.mode == "restore") {
    if (run.options.installDir.empty()) UFATAL(run.logger, "FATAL: install-dir is required for --mode restore");
    return;
  }
  if (run.options.installDir.empty() || run.options.package.empty()) {
    UFATAL(run.logger, "FATAL: install-dir and package are required");
  }
}

// Apply and restore mode run a copy of itself from the temporary folder
// when the updater lies in the install directory; bootstrap never does.
bool relocatable(std::string_view mode) { return mode != "bootstrap"; }

// The copy in the temporary folder works there: a relative path it were
// handed would name a place inside that folder, and a relative install
// directory would make the relocation check miss. Each relative path option
// becomes absolute against this process's working directory, in `o` and in
// the arguments that the copy receives; an absolute one stays as typed.
std::vector<std::string> withAbsolutePaths(const std::vector<std::string>& args, Options& o, Logger& log) {
  static const std::set<std::string, std::less<>> kPathOptions = {"install-dir", "package", "backup-dir", "log"};
  if (args.empty()) return args;
  std::vector<std::string> rest(args.begin() + 1, args.end());
  rest = replaceOptionValues(rest, kPathOptions, [&](const std::string& value) {
    if (trimSpace(value).empty() || paths::isAbs(value)) return value;
    auto made = platform::absolutePath(value);
    if (!made) {
      UFATAL(log, "FATAL: cannot take the path {} against the working directory: {}", goQuote(value), made.error());
    }
    ULOG(log, "Relative path {} taken against the working directory: {}", goQuote(value), *made);
    return *made;
  });
  o = parseOptions(args.front(), rest, build::kServerRoot).options;
  rest.insert(rest.begin(), args.front());
  return rest;
}

int startUp(const StartupState& s) {
  EarlyLog& early = s.early;
  earlyLog(early, "KALDO Updater STARTED  pid={}", platform::ownPid());
  earlyLog(early, "Raw args: {}", listText(s.args));
  earlyLog(early, "TEMP dir: {}", s.tempDir);
  if (s.tempError) earlyLog(early, "TEMP dir unknown: {}", *s.tempError);
  earlyLog(early, "APPDATA: {}", platform::getEnvOrEmpty("APPDATA"));
  earlyLog(early, "early log file: {}", s.earlyPath);

  const std::string programPath = s.args.empty() ? std::string() : s.args.front();
  const std::vector<std::string> rest(s.args.empty() ? s.args.end() : s.args.begin() + 1, s.args.end());
  const ParseResult parsed = parseOptions(programPath, rest, build::kServerRoot);
  if (parsed.outcome != ParseOutcome::Ok) {
    platform::writeStderr(parsed.diagnostics);
    return parsed.exitStatus();
  }
  Options o = parsed.options;
  earlyLog(early, "Flags parsed: install-dir={}  package={}  wait-pid={}  restart={}  relocated={}  log={}",
           goQuote(o.installDir), goQuote(o.package), o.waitPid, boolText(o.restart), boolText(o.relocated),
           goQuote(o.log));

  auto logs = RunLogs::open(
      {.logOption = o.log, .tempDir = s.tempDir, .clock = platform::localNow, .withStdout = platform::stdoutAvailable()},
      early);
  const ScopedCleanup closeMainLog(s.cleanups, "close main log", [&logs] { logs->closeMainLog(); });
  Logger& log = logs->logger();
  const std::string mode = effectiveMode(o);
  std::vector<std::string> args = s.args;
  if (relocatable(mode) && !o.relocated) args = withAbsolutePaths(args, o, log);
  ULOG(log, "=== KALDO Updater Starting ===");
  ULOG(log, "Version: {} (Pre-Swap Validation + File Lock Fix)", build::kVersion);
  ULOG(log, "Install Dir: {}", o.installDir);
  ULOG(log, "Package: {}", o.package);
  ULOG(log, "Wait PID: {}", o.waitPid);
  ULOG(log, "Restart: {}", boolText(o.restart));
  ULOG(log, "Log Path: {}", o.log);
  ULOG(log, "Relocated: {}", boolText(o.relocated));

  ULOG(log, "Effective mode: {}", mode);
  earlyLog(early, "Effective mode: {}", mode);

  RunContext run{args, o, mode, log, early, *logs, s.cleanups, s.releaseKey};
  if (mode == "bootstrap") return runBootstrapMode(run);
  checkRequiredOptions(run);
  if (mode == "restore") return runRestoreMode(run);
  // "apply" and every unknown word.
  return runApplyMode(run);
}

}  // namespace

std::string effectiveMode(const Options& options) {
  std::string mode = platform::toLower(trimSpace(options.mode));
  if (mode.empty()) mode = trimSpace(options.package).empty() ? "bootstrap" : "apply";
  return mode;
}

int runUpdater(const std::vector<std::string>& args, const ProgramSettings& program) {
  // Without one, the steps that need it stop with its error; the logs go
  // elsewhere.
  const Expected<std::string> temp = platform::tempDir();
  const std::string tempDir = temp ? *temp : std::string();
  OpenedEarlyLog opened = openEarlyLog(tempDir, platform::publicDir());
  earlyLog(opened.log, "{}", std::string(60, '='));

  CleanupRegistry cleanups;
  CrashReporter crash({.tempDir = tempDir, .appData = platform::getEnvOrEmpty("APPDATA")}, cleanups);
  crash.arm();
  std::optional<Error> tempError;
  if (!temp) tempError = temp.error();
  return crash.guard([&] {
    return startUp({args, tempDir, tempError, opened.log, opened.path, cleanups, program.releaseKey});
  });
}

}  // namespace updater
