/*
 * Moves an updater that runs from the install directory out of it, by running a copy from the
 * temporary folder. relocateIfInstalled first clears old copies, then compares its own path with
 * the install directory, and if it lies inside, makes a checked copy, starts it and waits for its
 * exit status. The copy's name carries the original's process id, which later lets the clean-up
 * tell whether that original has ended. The handle from copySelfToTemp must stay open until the
 * start has been tried.
 */
#include "run/relocation.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/long_path.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "process/wait_process.h"

namespace updater {

bool isInsideInstallDir(std::string_view cleanExePath, std::string_view cleanInstallDir, char separator) {
  // The appended separator keeps sibling folders apart. With C:\Kaldo the prefix is the 9
  // characters c:\kaldo\, so C:\Kaldo\Updater.exe matches, while C:\KaldoOld\Updater.exe has an o
  // where the last separator is expected.
  const std::string exe = platform::toLower(cleanExePath);
  const std::string dir = platform::toLower(cleanInstallDir) + separator;
  return exe.size() >= dir.size() && exe.compare(0, dir.size(), dir) == 0;
}

namespace {

// These two must match the name built in relocationTarget, or the clean-up no longer recognises
// old copies.
constexpr std::string_view kCopyPrefix = "kaldo_updater_relocated_";
constexpr std::string_view kCopySuffix = ".exe";

// Whether the two open files hold the same bytes, both read from the start.
Expected<bool> sameContent(platform::File& a, platform::File& b) {
  constexpr std::size_t kChunk = 1 << 16;
  std::vector<char> left(kChunk), right(kChunk);
  for (std::uint64_t offset = 0;;) {
    auto gotLeft = a.readAt(offset, left.data(), kChunk);
    if (!gotLeft) return fail(gotLeft.error());
    auto gotRight = b.readAt(offset, right.data(), kChunk);
    if (!gotRight) return fail(gotRight.error());
    // Counts are compared first, so files of different length end here and std::equal covers only
    // bytes just read. Two equal files of 100,000 bytes give reads of 65,536, 34,464 and then 0.
    if (*gotLeft != *gotRight ||
        !std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(*gotLeft), right.begin())) {
      return false;
    }
    // Both counts are equal at this point, so zero means both files ended together. Two empty
    // files therefore count as the same.
    if (*gotLeft == 0) return true;
    offset += *gotLeft;
  }
}

}  // namespace

Expected<platform::File> copySelfToTemp(const std::string& source, const std::string& destination, Logger& logger,
                                        platform::FileSystem& fs) {
  // A file under this name is left from a run whose process id this one
  // now has, or was put there by someone else: never written through.
  if (auto removed = fs.remove(longPath(destination)); removed) {
    ULOG(logger, "  Removed a stale file of the same name: {}", destination);
  } else if (!errorIs(removed.error(), ErrorKind::NotFound)) {
    // Only a missing file is harmless here; if something stays under the name, the copy is not
    // attempted.
    return fail(Error::wrap("failed to remove a stale file of the same name", removed.error()));
  }
  ULOG(logger, "  Opening source: {}", source);
  auto from = fs.openRead(longPath(source));
  if (!from) return fail(Error::wrap("failed to open source", from.error()));
  ULOG(logger, "  Creating destination: {}", destination);
  // Created new, so that a file planted since the removal is never used;
  // private, and runnable by its owner on Linux.
  auto to = fs.createNew(longPath(destination), 0700);
  if (!to) return fail(Error::wrap("failed to create destination", to.error()));
  ULOG(logger, "  Copying executable...");
  auto copied = platform::copyData(*from, *to);
  if (!copied) return fail(Error::wrap("copy failed", copied.error()));
  // A write error can surface as late as the close, so its result counts as part of the copy.
  if (auto closed = to->close(); !closed) return fail(Error::wrap("copy failed", closed.error()));
  // The written handle must be gone before the copy can run (Windows
  // sharing, Linux ETXTBSY). The handle that takes its place lets nobody
  // write, rename or delete the copy until it has started; what was
  // written before it took hold is checked through it.
  auto held = fs.openReadDenyWrite(longPath(destination));
  if (!held) return fail(Error::wrap("failed to hold the copy", held.error()));
  // The source handle has stayed open since the copy, so both steps read the same opened file.
  // sameContent passes its own offsets and does not depend on where copyData stopped.
  auto same = sameContent(*from, *held);
  if (!same) return fail(Error::wrap("failed to check the copy", same.error()));
  if (!*same) return fail(fmt::format("the copy at {} changed after it was written", destination));
  ULOG(logger, "  Copied {} bytes successfully", *copied);
  (void)from->close();
  // Ownership of the hold passes to the caller; closing the handle early would let the copy be
  // changed before it starts.
  return std::move(*held);
}

int removeStaleRelocatedCopies(const std::string& tempDir, Logger& logger, platform::FileSystem& fs,
                               const ProcessIo& processes) {
  auto names = fs.listNames(longPath(tempDir));
  // Clean-up is best effort: a folder that cannot be listed counts as nothing removed, and a file
  // that cannot be removed is passed over.
  if (!names) return 0;
  int removed = 0;
  for (const std::string& name : *names) {
    if (!name.starts_with(kCopyPrefix) || !name.ends_with(kCopySuffix)) continue;
    // For kaldo_updater_relocated_4321.exe the length is 32, the prefix 24 and the suffix 4, which
    // leaves the 4 characters 4321. Prefix and suffix cannot overlap, so the subtraction does not
    // wrap.
    const std::string_view digits =
        std::string_view(name).substr(kCopyPrefix.size(), name.size() - kCopyPrefix.size() - kCopySuffix.size());
    // Ten digits are enough for the largest 32-bit id, 4294967295, and always fit in 64 bits, so
    // the conversion below cannot throw. Names with anything else in the middle are left alone.
    if (digits.empty() || digits.size() > 10 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::int64_t pid = std::stoll(std::string(digits));
    // A running original still waits for its copy (which may still run even
    // when the original was ended: Windows then refuses the removal).
    if (!processHasEnded(pid, processes)) continue;
    const std::string path = paths::join({tempDir, name});
    // lstat looks at the entry itself, so a link is judged as a link and not by what it leads to.
    // Directories are skipped even when their name fits.
    auto info = fs.lstat(longPath(path));
    if (!info || info->isDirectory()) continue;
    if (fs.remove(longPath(path))) {
      ULOG(logger, "Removed stale relocated copy: {}", path);
      ++removed;
    }
  }
  return removed;
}

std::string relocationTarget(const std::string& tempDir, std::int64_t pid) {
  // The id keeps the copies of updaters running at the same time apart. Change this format only
  // together with the prefix and suffix constants above.
  return paths::join({tempDir, fmt::format("kaldo_updater_relocated_{}.exe", pid)});
}

std::optional<int> relocateIfInstalled(const std::vector<std::string>& args, const Options& options,
                                       Logger& logger, EarlyLog& early, const RelocationIo& io) {
  // Checked before all else, so the copy neither clears old files nor compares paths, and cannot
  // start a further copy.
  if (options.relocated) {
    earlyLog(early, "SELF-COPY: --relocated flag set, running as relocated copy");
    ULOG(logger, "Self-copy check: --relocated flag detected, running as relocated copy");
    return std::nullopt;
  }
  // A missing temporary folder is not yet an error: it skips the clean-up here and becomes fatal
  // further down only if a copy is really needed.
  Expected<std::string> tempDir = io.tempDir.empty() ? platform::tempDir() : io.tempDir;
  if (tempDir) removeStaleRelocatedCopies(*tempDir, logger);

  auto ownPath = io.ownExecutablePath ? io.ownExecutablePath() : platform::ownExecutablePath();
  if (!ownPath) {
    earlyLog(early, "SELF-COPY WARNING: could not determine executable path: {}", ownPath.error());
    ULOG(logger, "WARNING: Could not determine executable path: {}", ownPath.error());
    ULOG(logger, "Proceeding without self-copy (may cause file lock if running from install-dir)");
    return std::nullopt;
  }
  // isInsideInstallDir compares plain text, so both paths are cleaned first. Start-up has already
  // made a relative install directory absolute; without that the prefix test would miss.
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

  if (!tempDir) {
    earlyLog(early, "SELF-COPY FATAL: copy failed: {}", tempDir.error());
    UFATAL(logger, "FATAL: Self-copy failed: {}", tempDir.error());
  }
  const std::string target = relocationTarget(*tempDir, io.pid != 0 ? io.pid : platform::ownPid());
  ULOG(logger, "Copying self to: {}", target);
  earlyLog(early, "SELF-COPY: copying {} → {}", exePath, target);
  auto copy = copySelfToTemp(exePath, target, logger);
  if (!copy) {
    earlyLog(early, "SELF-COPY FATAL: copy failed: {}", copy.error());
    UFATAL(logger, "FATAL: Self-copy failed: {}", copy.error());
  }

  // Drops the program path, since the copy is started under its own. With an empty list only the
  // added flag is passed.
  std::vector<std::string> copyArgs(args.empty() ? args.end() : args.begin() + 1, args.end());
  copyArgs.emplace_back("--relocated");
  ULOG(logger, "Launching relocated updater: {}", target);
  ULOG(logger, "Arguments: {}", listText(copyArgs));
  earlyLog(early, "SELF-COPY: launching relocated copy  args={}", listText(copyArgs));

  platform::SpawnOptions spawn;
  spawn.program = target;
  spawn.args = copyArgs;
  // The copy works in the temporary folder, so a relative path among its arguments would be looked
  // up there.
  spawn.workDir = paths::dir(target);
  spawn.stdinPath = platform::kNullDevice;  // the console's output and error stay shared
  // The result is examined only after the handle is closed, so the hold is given up whether or not
  // the start succeeded.
  auto child = platform::spawnProcess(spawn);
  // Started (or not): the system holds the program file from here on.
  (void)copy->close();
  if (!child) {
    earlyLog(early, "SELF-COPY FATAL: could not start relocated copy: {}", child.error());
    UFATAL(logger, "FATAL: Failed to launch relocated updater: {}", child.error());
  }
  earlyLog(early, "SELF-COPY: relocated copy started (PID={}), original waiting...", child->pid());
  ULOG(logger, "Relocated updater started (PID: {})", child->pid());
  ULOG(logger, "Original updater waiting for relocated process to complete...");

  // The original stays until the copy ends, so that whoever started it can still wait for it and
  // read the final status.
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
  // Shown unsigned so that Windows failure codes stay recognisable: -1073741819 is logged as
  // 3221225477, which is 0xC0000005. The value returned below keeps its sign.
  const auto shown = static_cast<std::uint32_t>(*status);
  earlyLog(early, "SELF-COPY: relocated copy exited with code {}", shown);
  ULOG(logger, "Relocated updater exited with code {}", shown);
  return *status;
}

}  // namespace updater
