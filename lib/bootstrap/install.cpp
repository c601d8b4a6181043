#include "bootstrap/install.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>

#include "base/on_exit.h"
#include "base/paths.h"
#include "bootstrap/console.h"
#include "bootstrap/launch.h"
#include "bootstrap/release_record.h"
#include "engine/apply_update.h"
#include "engine/backup_location.h"
#include "engine/checks.h"
#include "engine/rollback.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/long_path.h"
#include "process/terminate.h"
#include "process/updater_lock.h"
#include "zip/unzip.h"

namespace updater {
namespace {

constexpr std::string_view kAppImageName = "KALDO.exe";
constexpr std::chrono::seconds kTerminateDrain{3};

// Installs from `archive`, extracted under the lock, or else from the tree
// already staged.
Status install(const std::string& installDir, platform::File* archive, const std::string& stagedTree,
               const ReleaseRecord& record, bool startApplication, Logger& logger, const EngineIo& io) {
  ULOG(logger, "Acquiring updater mutex...");
  auto [release, acquired] = acquireUpdaterMutex();
  if (!acquired) {
    return fail(Error::wrap(
        "не удалось получить блокировку апдейтера (возможно, уже выполняется другое обновление)", acquired.error()));
  }
  // Declared first, so it runs last: after the staging directory is gone.
  const OnExit releaseLock(release);

  // Judged under the lock: another updater may have installed meanwhile.
  const bool existingInstall = static_cast<bool>(io.fs.stat(longPath(paths::join({installDir, kAppImageName}))));
  if (existingInstall) {
    ULOG(logger, "Existing KALDO.exe found in install-dir — using safe update path (backup + rollback-on-failure)");
    printLine("В папке уже есть установка KALDO — обновление будет выполнено с резервной копией.");
    // As in apply mode, before anything is touched: a backup root inside the
    // install directory would copy the install into itself.
    if (auto placed = checkBackupPlacement(installDir, generatedBackupDirectory(platform::utcNow())); !placed) {
      return fail(Error::wrap(
          "не удалось создать резервную копию перед установкой",
          Error(fmt::format("unsafe backup directory: {} ({})", placed.error().message(), whereBackupsGo()))));
    }
  } else {
    ULOG(logger, "Install dir has no KALDO.exe — clean bootstrap install");
    printLine("Выполняется первая установка...");
  }

  if (auto ok = preflightInstall(installDir, logger, io); !ok) {
    return fail(Error::wrap("папка установки недоступна для записи", ok.error()));
  }
  forceTerminateByName(kAppImageName, kTerminateDrain, logger);

  std::string backupDir;
  if (existingInstall) {
    // A failure here shows in the copy that follows.
    (void)io.fs.createDirectories(longPath(backupRoot()));
    backupDir = newBackupDirectory(backupRoot(), logger, io);
    ULOG(logger, "=== BACKUP PHASE ===");
    // As in apply mode: a later restore must never take a partial backup
    // for a whole one, so it is marked until the copy is complete.
    if (auto copied = copyMarkedBackup(installDir, backupDir, logger, io); !copied) {
      return fail(Error::wrap("не удалось создать резервную копию перед установкой", copied.error()));
    }
  }

  std::string stagingDir = stagedTree;
  const OnExit removeStaging([&] {
    if (archive != nullptr && !stagingDir.empty()) (void)io.fs.removeTree(longPath(stagingDir));
  });
  if (archive != nullptr) {
    auto staging = platform::createUniqueTempDirectory("kaldo_update_");
    if (!staging) return fail(Error::wrap("не удалось создать временную папку для распаковки", staging.error()));
    stagingDir = *staging;
    printLine("Распаковка архива...");
    ULOG(logger, "=== EXTRACTION PHASE ===");
    if (auto extracted = unzip(*archive, stagingDir, logger, io.fs); !extracted) {
      return fail(Error::wrap("архив повреждён или не удалось распаковать", extracted.error()));
    }
  } else {
    ULOG(logger, "=== STAGED RELEASE === {}", stagingDir);
  }
  if (auto valid = validateExtractedFiles(stagingDir, logger, io); !valid) {
    return fail(Error::wrap("проверка распакованных файлов не пройдена", valid.error()));
  }
  // The extraction refuses it; a release staged from its chunks is held to
  // the same rule, as a record in it would be copied over the real one.
  if (auto staged = io.fs.lstat(longPath(releaseRecordPath(stagingDir))); staged) {
    return fail(Error::wrap("проверка распакованных файлов не пройдена",
                            Error(fmt::format("the release holds {}, the record of an installed release",
                                              kReleaseRecordName))));
  }

  // Before anything of the install changes, the record included: a link
  // where the release writes would take its files into the folder it leads
  // to.
  if (auto safe = refuseWritesThroughLinks(stagingDir, installDir, io); !safe) {
    return fail(Error::wrap("установка отменена, папка установки не изменена", safe.error()));
  }
  printLine("Установка файлов...");
  ULOG(logger, "=== APPLICATION PHASE ===");
  // The record of the release before goes before its files do, and the new
  // one comes after the last file: a run cut short leaves none, never one
  // that names a release the files are not.
  if (auto removed = removeReleaseRecord(installDir, io.fs); !removed) {
    return fail(Error::wrap("установка файлов не удалась", removed.error()));
  }
  auto applied = applyUpdate(stagingDir, installDir, logger, io);
  if (applied) {
    ULOG(logger, "Update applied successfully");
    // Only the check against downgrades relies on it: the files are in
    // place whether or not it is written.
    if (auto recorded = writeReleaseRecord(installDir, record, io.fs); !recorded) {
      ULOG(logger, "WARNING: could not record the installed release: {}", recorded.error());
    } else {
      ULOG(logger, "Recorded the installed release {} in {}", record.version, kReleaseRecordName);
    }
    printLine("Установка завершена.");
    if (!startApplication) {
      ULOG(logger, "Restart skipped (--no-launch)");
      return {};
    }
    const std::string exe = paths::join({installDir, kAppImageName});
    if (auto info = io.fs.stat(longPath(exe)); !info) {
      return fail(Error::wrap(fmt::format("установка прошла, но {} не найден для запуска", exe), info.error()));
    }
    printLine("Запуск KALDO...");
    if (auto launched = launchExe(exe, installDir, logger); !launched) {
      return fail(Error::wrap(fmt::format("не удалось запустить {}", exe), launched.error()));
    }
    return {};
  }

  if (!existingInstall) return fail(Error::wrap("установка файлов не удалась", applied.error()));
  ULOG(logger, "ERROR: apply failed ({}) — rolling back from backup", applied.error());
  if (auto restored = rollback(installDir, backupDir, logger, io); !restored) {
    return fail(fmt::format(
        "установка не удалась ({}), и восстановление из резервной копии тоже не удалось ({}) — требуется ручное "
        "вмешательство, копия в {}",
        applied.error(), restored.error(), backupDir));
  }
  return fail(Error::wrap("установка не удалась, изменения откачены из резервной копии", applied.error()));
}

}  // namespace

Status applyBootstrapPackage(const std::string& installDir, platform::File& archive, const ReleaseRecord& record,
                             bool startApplication, Logger& logger, const EngineIo& io) {
  return install(installDir, &archive, "", record, startApplication, logger, io);
}

Status applyBootstrapTree(const std::string& installDir, const std::string& stagedTree, const ReleaseRecord& record,
                          bool startApplication, Logger& logger, const EngineIo& io) {
  return install(installDir, nullptr, stagedTree, record, startApplication, logger, io);
}

}  // namespace updater
