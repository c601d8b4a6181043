/*
 * Lets an updater started from inside the install directory do its work from a copy in the temp
 * directory. relocateIfInstalled compares the two paths, copies the executable, starts the copy
 * with the same arguments plus --relocated, waits for it and returns its exit status. An empty
 * result means that this process should carry on with the update itself. Once relocation has
 * begun, a failed copy, launch or wait ends the process through UFATAL.
 */
#include "run/relocation.h"

#include "base/format.h"
#include "base/paths.h"
#include "engine/long_path.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace updater {

// Compares lowercased text only, so both paths must be cleaned beforehand. The appended separator
// keeps siblings apart: for C:\App the prefix is "c:\app\", which C:\App2\Updater.exe does not
// begin with.
bool isInsideInstallDir(std::string_view cleanExePath, std::string_view cleanInstallDir, char separator) {
  const std::string exe = platform::toLower(cleanExePath);
  const std::string dir = platform::toLower(cleanInstallDir) + separator;
  return exe.size() >= dir.size() && exe.compare(0, dir.size(), dir) == 0;
}

Status copySelfToTemp(const std::string& source, const std::string& destination, Logger& logger,
                      platform::FileSystem& fs) {
  ULOG(logger, "  Opening source: {}", source);
  // The source is opened before the destination is created, so an unreadable source leaves no
  // empty file behind.
  auto from = fs.openRead(longPath(source));
  if (!from) return fail(Error::wrap("failed to open source", from.error()));
  ULOG(logger, "  Creating destination: {}", destination);
  // 0777 less the umask: the copy must be runnable on Linux.
  auto to = fs.create(longPath(destination), 0777);
  if (!to) return fail(Error::wrap("failed to create destination", to.error()));
  ULOG(logger, "  Copying executable...");
  auto copied = platform::copyData(*from, *to);
  if (!copied) return fail(Error::wrap("copy failed", copied.error()));
  // A copy that replaced an older one keeps that file's permissions.
  if (auto exec = platform::makeExecutable(longPath(destination)); !exec) {
    return fail(Error::wrap("copy failed", exec.error()));
  }
  ULOG(logger, "  Copied {} bytes successfully", *copied);
  (void)to->close();
  (void)from->close();
  return {};
}

// The process id keeps updaters that run at the same time from writing to one file: pid 4321 gives
// kaldo_updater_relocated_4321.exe.
std::string relocationTarget(const std::string& tempDir, std::int64_t pid) {
  return paths::join({tempDir, fmt::format("kaldo_updater_relocated_{}.exe", pid)});
}

std::optional<int> relocateIfInstalled(const std::vector<std::string>& args, const Options& options,
                                       Logger& logger, EarlyLog& early, const RelocationIo& io) {
  // This must come before the path check: if the temp directory lay inside the install directory,
  // each copy would otherwise launch another one.
  if (options.relocated) {
    earlyLog(early, "SELF-COPY: --relocated flag set, running as relocated copy");
    ULOG(logger, "Self-copy check: --relocated flag detected, running as relocated copy");
    return std::nullopt;
  }
  auto ownPath = io.ownExecutablePath ? io.ownExecutablePath() : platform::ownExecutablePath();
  // Not knowing the own path is no reason to stop: the update goes on in place, with a warning.
  if (!ownPath) {
    earlyLog(early, "SELF-COPY WARNING: could not determine executable path: {}", ownPath.error());
    ULOG(logger, "WARNING: Could not determine executable path: {}", ownPath.error());
    ULOG(logger, "Proceeding without self-copy (may cause file lock if running from install-dir)");
    return std::nullopt;
  }
  const std::string exePath = paths::clean(*ownPath);
  const std::string installDir = paths::clean(options.installDir);
  earlyLog(early, "SELF-COPY CHECK: exePath={}  installClean={}", exePath, installDir);

  if (!isInsideInstallDir(exePath, installDir, paths::kSeparator)) {
    earlyLog(early, "SELF-COPY CHECK: not in install-dir, no relocation needed");
    ULOG(logger, "Self-copy check: Updater.exe NOT in install-dir, proceeding normally");
    ULOG(logger, "  Updater path: {}", exePath);
    ULOG(logger, "  Install dir: {}", installDir);
    return std::nullopt;
  }

  earlyLog(early, "SELF-COPY: running from install-dir — relocating to TEMP");
  ULOG(logger, "=== SELF-COPY DETECTION ===");
  ULOG(logger, "Updater.exe running from install directory: {}", exePath);
  ULOG(logger, "This will cause file lock. Relocating to temp directory...");

  // An empty tempDir and a pid of 0 in io mean the real ones.
  const std::string target = relocationTarget(io.tempDir.empty() ? platform::tempDir() : io.tempDir,
                                              io.pid != 0 ? io.pid : platform::ownPid());
  ULOG(logger, "Copying self to: {}", target);
  earlyLog(early, "SELF-COPY: copying {} → {}", exePath, target);
  if (auto copied = copySelfToTemp(exePath, target, logger); !copied) {
    earlyLog(early, "SELF-COPY FATAL: copy failed: {}", copied.error());
    UFATAL(logger, "FATAL: Self-copy failed: {}", copied.error());
  }

  // args[0] is the program path and is dropped: {Updater.exe, --package, a.zip} becomes
  // {--package, a.zip, --relocated}. An empty args needs its own case, as begin() + 1 would lie
  // past the end.
  std::vector<std::string> copyArgs(args.empty() ? args.end() : args.begin() + 1, args.end());
  copyArgs.emplace_back("--relocated");
  ULOG(logger, "Launching relocated updater: {}", target);
  ULOG(logger, "Arguments: {}", listText(copyArgs));
  earlyLog(early, "SELF-COPY: launching relocated copy  args={}", listText(copyArgs));

  platform::SpawnOptions spawn;
  spawn.program = target;
  spawn.args = copyArgs;
  // Windows keeps a process's working directory in use, so the copy gets the temp directory
  // instead of inheriting one that may belong to the installation.
  spawn.workDir = paths::dir(target);
  spawn.stdinPath = platform::kNullDevice;  // the console's output and error stay shared
  auto child = platform::spawnProcess(spawn);
  if (!child) {
    earlyLog(early, "SELF-COPY FATAL: could not start relocated copy: {}", child.error());
    UFATAL(logger, "FATAL: Failed to launch relocated updater: {}", child.error());
  }
  earlyLog(early, "SELF-COPY: relocated copy started (PID={}), original waiting...", child->pid());
  ULOG(logger, "Relocated updater started (PID: {})", child->pid());
  ULOG(logger, "Original updater waiting for relocated process to complete...");

  // The original stays alive until the copy ends, so whoever started it can wait for one process
  // and still see the result of the update.
  auto status = child->wait();
  if (!status) {
    earlyLog(early, "SELF-COPY FATAL: relocated copy failed: {}", status.error());
    UFATAL(logger, "FATAL: Relocated updater failed: {}", status.error());
  }
  if (*status == 0) {
    earlyLog(early, "SELF-COPY: relocated copy completed successfully, original exiting 0");
    ULOG(logger, "Relocated updater completed successfully");
    return 0;
  }
  // Unsigned for the log only: a crash status such as 0xC0000005 shows as 3221225477 instead of
  // -1073741819, while the value returned below is passed on unchanged.
  const auto shown = static_cast<std::uint32_t>(*status);
  earlyLog(early, "SELF-COPY: relocated copy exited with code {}", shown);
  ULOG(logger, "Relocated updater exited with code {}", shown);
  return *status;
}

}  // namespace updater
