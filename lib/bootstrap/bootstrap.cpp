#include "bootstrap/bootstrap.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>

#include "base/format.h"
#include "base/on_exit.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/url.h"
#include "base/version.h"
#include "bootstrap/console.h"
#include "bootstrap/delta_update.h"
#include "bootstrap/install.h"
#include "bootstrap/manifest.h"
#include "bootstrap/release_record.h"
#include "crypto/file_digest.h"
#include "engine/backup_location.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/long_path.h"

namespace updater {
namespace {

constexpr std::chrono::seconds kManifestTimeout{15};
constexpr std::string_view kAppImageName = "KALDO.exe";
constexpr double kMegabyte = 1048576.0;

double megabytes(std::int64_t bytes) { return static_cast<double>(bytes) / kMegabyte; }
double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / kMegabyte; }

// The first `n` bytes, or the whole text when it is shorter.
std::string_view head(std::string_view s, std::size_t n) { return s.substr(0, n); }

}  // namespace

std::string archiveFileName(std::string_view downloadURL, std::string_view version, std::string_view platform) {
  std::string_view text = downloadURL.substr(0, downloadURL.find('?'));
  // Both "/" and "\\" separate elements, on every target.
  while (!text.empty() && paths::windows::isSeparator(text.back())) text.remove_suffix(1);
  std::size_t start = text.size();
  while (start > 0 && !paths::windows::isSeparator(text[start - 1])) --start;
  const std::string_view element = text.substr(start);
  if (!element.empty() && element != "." && element != "..") return std::string(element);
  // The version and the platform come from outside: the name they make must
  // stay one plain name inside the download folder, where its removal finds
  // it.
  const std::string made = fmt::format("KALDO-{}-{}.zip", version, platform);
  std::string name;
  for (std::size_t i = 0; i < made.size(); ++i) {
    if (made.compare(i, 2, "..") == 0) {
      name += '_';
      ++i;
    } else {
      // ":" would name an alternate data stream of another file on Windows.
      name += paths::windows::isSeparator(made[i]) || made[i] == ':' ? '_' : made[i];
    }
  }
  return name;
}

void DownloadProgress::operator()(std::int64_t received, std::int64_t total) {
  if (total <= 0) {
    printText(fmt::format("\rСкачивание: {:.1f} MB", megabytes(received)));
    return;
  }
  const auto percent =
      static_cast<std::int64_t>(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  printText(fmt::format("\rСкачивание архива: {:3d}% ({:.1f}/{:.1f} MB)", percent, megabytes(received),
                        megabytes(total)));
  if (percent / 10 == lastLogged_ / 10) return;
  ULOG(logger_, "  Download progress: {}% ({}/{} bytes)", percent, received, total);
  lastLogged_ = percent;
}

Status checkSignedRelease(const UpdateManifest& manifest, const std::string& installDir, bool allowDowngrade,
                          Logger& logger, platform::FileSystem& fs) {
  if (!manifest.Platform.empty() && asciiLower(manifest.Platform) != kBuildPlatform) {
    return fail(fmt::format("обновление {} выпущено для платформы {}, а эта программа — для {}: установка отменена",
                            manifest.Version, manifest.Platform, kBuildPlatform));
  }
  auto recorded = readReleaseRecord(installDir, fs);
  if (!recorded) {
    // Whoever can break the record could otherwise put an older release
    // back: unless an administrator allows any version, it stops the run.
    if (allowDowngrade) {
      ULOG(logger, "WARNING: the installed release is unknown, its record cannot be read: {} (allowed by "
           "--allow-downgrade)", recorded.error());
      return {};
    }
    return fail(fmt::format(
        "запись об установленной версии не читается ({}): нельзя проверить, не старше ли версия {} установленной, — "
        "установка отменена (удалите {} или, если нужна именно эта версия, запустите программу с --allow-downgrade)",
        recorded.error(), manifest.Version, releaseRecordPath(installDir)));
  }
  if (!*recorded) return {};
  const std::string& installed = (*recorded)->version;
  ULOG(logger, "Installed release: {}", installed);
  const auto order = compareVersions(manifest.Version, installed);
  if (!order) {
    ULOG(logger, "Versions {} and {} do not compare: no downgrade check", manifest.Version, installed);
    return {};
  }
  if (*order >= 0) return {};
  if (allowDowngrade) {
    ULOG(logger, "Downgrade from {} to {} allowed by --allow-downgrade", installed, manifest.Version);
    return {};
  }
  return fail(fmt::format(
      "версия {} старше установленной {}: возврат к старой версии отменён (если он нужен, запустите программу с "
      "--allow-downgrade)",
      manifest.Version, installed));
}

Status runBootstrap(const BootstrapRequest& request, Logger& logger, const BootstrapIo& io) {
  platform::FileSystem& fs = io.engine.fs;
  const std::string& manifestURL = request.manifestURL;
  ULOG(logger, "=== BOOTSTRAP MODE ===");
  ULOG(logger, "Install dir: {}", request.installDir);
  ULOG(logger, "Channel: {}  Platform: {}  NoLaunch: {}", request.channel, request.platform,
       boolText(request.noLaunch));

  if (auto made = fs.createDirectories(longPath(request.installDir)); !made) {
    return fail(Error::wrap(fmt::format("не удалось создать папку установки {}", request.installDir), made.error()));
  }
  // From here on the folder itself: a link to it, flushed or listed without
  // being followed, would fail half-way.
  auto folder = resolveFolder(request.installDir);
  if (!folder) {
    return fail(Error::wrap(fmt::format("не удалось определить папку установки {}", request.installDir),
                            folder.error()));
  }
  if (folder->shown() != folder->named) ULOG(logger, "Install directory {} leads to {}", folder->named, folder->path);
  const std::string& installDir = folder->path;

  printLine("Скачивание манифеста обновления...");
  ULOG(logger, "Fetching manifest: {}", redactUrl(manifestURL));
  auto manifest = fetchManifest(manifestURL, kManifestTimeout, withRouteLog(io.manifestClient, logger), io.releaseKey);
  if (!manifest) return fail(manifest.error());
  if (!io.releaseKey.empty()) ULOG(logger, "Manifest signature verified: {}", redactUrl(signatureURL(manifestURL)));
  ULOG(logger, "Manifest OK: version={} sha256={}… size={}", manifest->Version, head(manifest->SHA256, 12),
       manifest->SizeBytes);
  printLine(fmt::format("Доступна версия: {}", manifest->Version));
  if (manifest->SHA256.empty()) {
    return fail(std::string(
        "манифест не содержит sha256 — отказ от установки непроверенного пакета (это ожидаемо только для "
        "тестовых/dev-манифестов, не для production)"));
  }
  if (!io.releaseKey.empty()) {
    if (auto allowed = checkSignedRelease(*manifest, installDir, request.allowDowngrade, logger, fs); !allowed) {
      return allowed;
    }
  }

  const std::string url = resolveDownloadURL(manifestURL, *manifest);
  ULOG(logger, "Resolved download URL: {}", redactUrl(url));

  auto made = platform::createUniqueTempDirectory("kaldo_bootstrap_");
  if (!made) return fail(Error::wrap("не удалось создать временную папку", made.error()));
  const std::string downloadDir = *made;
  const OnExit removeDownload([&] { (void)fs.removeTree(longPath(downloadDir)); });

  printLine("Скачивание архива обновления...");
  const ReleaseRecord expected{manifest->Version,
                               manifest->Platform.empty() ? request.platform : manifest->Platform, manifest->SHA256};
  // An installation fetches only the chunks it lacks when the release has a
  // chunk index; whatever goes wrong on that way, the whole archive follows
  // and nothing of the installation has been touched.
  if (hasChunkIndex(*manifest) && fs.stat(longPath(paths::join({installDir, kAppImageName})))) {
    const std::string stagingDir = paths::join({downloadDir, "release"});
    DownloadProgress deltaProgress(logger);
    bool progressShown = false;
    auto staged = stageDeltaUpdate(
        manifestURL, *manifest, url, installDir, downloadDir, stagingDir, withRouteLog(io.manifestClient, logger),
        [&](std::int64_t received, std::int64_t total) {
          progressShown = true;
          deltaProgress(received, total);
        },
        logger, io.download, io.delta, fs);
    if (staged) {
      printText("\n");
      printLine(fmt::format("Скачаны только изменения: {:.1f} MB вместо {:.1f} MB", megabytes(staged->downloaded),
                            megabytes(staged->archiveSize)));
      // Every chunk and every file was checked against its SHA-256 as it
      // was written.
      printLine("Проверка целостности архива (SHA-256)...");
      printLine("Целостность подтверждена.");
      return applyBootstrapTree(installDir, stagingDir, expected, !request.noLaunch, logger, io.engine);
    }
    // The whole archive's progress goes on a line of its own.
    if (progressShown) printText("\n");
    ULOG(logger, "Delta update not possible: {} — downloading the whole archive", staged.error());
    (void)fs.removeTree(longPath(stagingDir));
  }

  const std::string archive =
      paths::join({downloadDir, archiveFileName(url, manifest->Version, request.platform)});
  DownloadProgress progress(logger);
  auto downloaded = downloadToFile(url, archive, manifest->SizeBytes, std::ref(progress), logger, io.download);
  printText("\n");
  if (!downloaded) return fail(Error::wrap("не удалось скачать архив обновления", downloaded.error()));
  ULOG(logger, "Download complete: {}", archive);

  printLine("Проверка целостности архива (SHA-256)...");
  // One handle from the digest to the end of the extraction, so that what is
  // installed is what was verified: on Windows nobody may write, rename or
  // delete the file while it is open; on Linux a file renamed over its name
  // is never read.
  auto opened = fs.openReadDenyWrite(longPath(archive));
  if (!opened) return fail(Error::wrap("не удалось вычислить SHA-256 скачанного файла", opened.error()));
  platform::File verified = std::move(*opened);
  auto digest = crypto::sha256File(verified);
  if (!digest) return fail(Error::wrap("не удалось вычислить SHA-256 скачанного файла", digest.error()));
  if (*digest != manifest->SHA256) {
    return fail(fmt::format(
        "файл повреждён: SHA-256 не совпадает с манифестом (ожидалось {}, получено {}) — установка отменена",
        manifest->SHA256, *digest));
  }
  ULOG(logger, "SHA-256 verified: {}", *digest);
  printLine("Целостность подтверждена.");

  const ReleaseRecord record{manifest->Version, manifest->Platform.empty() ? request.platform : manifest->Platform,
                             *digest};
  return applyBootstrapPackage(installDir, verified, record, !request.noLaunch, logger, io.engine);
}

void pauseBeforeExit() {
  (void)platform::writeStdout("\nНажмите Enter, чтобы закрыть это окно...\n");
  platform::skipStdinLine();
}

}  // namespace updater
