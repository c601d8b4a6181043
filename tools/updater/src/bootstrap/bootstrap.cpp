/*
 * Carries an installation from the manifest URL to the unpacked application. runBootstrap creates
 * the install folder, fetches the manifest, downloads the archive into a fresh temporary folder,
 * compares its digest with the manifest's and passes the still open file to applyBootstrapPackage.
 * A step that fails returns its message at once, so the installation starts only after the digest
 * has matched. archiveFileName picks the name inside the temporary folder, and one
 * DownloadProgress object follows the whole download.
 */
#include "bootstrap/bootstrap.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>

#include "base/format.h"
#include "base/on_exit.h"
#include "base/paths.h"
#include "base/url.h"
#include "bootstrap/console.h"
#include "bootstrap/install.h"
#include "bootstrap/manifest.h"
#include "engine/long_path.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace updater {
namespace {

// Bounds the manifest exchange only; the archive download is not given this limit.
constexpr std::chrono::seconds kManifestTimeout{15};
// 1024 * 1024, so 1572864 bytes are shown as 1.5 MB.
constexpr double kMegabyte = 1048576.0;

double megabytes(std::int64_t bytes) { return static_cast<double>(bytes) / kMegabyte; }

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
  // "." and ".." would name the download folder itself or its parent once joined to it, so they
  // count as no name.
  if (!element.empty() && element != "." && element != "..") return std::string(element);
  // The version and the platform come from outside: the name they make must
  // stay one name inside the download folder, where its removal finds it.
  const std::string made = fmt::format("KALDO-{}-{}.zip", version, platform);
  std::string name;
  for (std::size_t i = 0; i < made.size(); ++i) {
    // Pairs of dots are consumed from the left: version "1/../2" becomes "1___2", and "1...2"
    // becomes "1_.2". At the last character compare sees one character only, which cannot equal
    // "..".
    if (made.compare(i, 2, "..") == 0) {
      name += '_';
      ++i;
    } else {
      name += paths::windows::isSeparator(made[i]) ? '_' : made[i];
    }
  }
  return name;
}

void DownloadProgress::operator()(std::int64_t received, std::int64_t total) {
  // Without a known total there is no percentage to show, and lastLogged_ stays as it was.
  if (total <= 0) {
    printText(fmt::format("\rСкачивание: {:.1f} MB", megabytes(received)));
    return;
  }
  // The cast truncates, so 199 of 200 bytes show as 99 % and 100 appears only when everything has
  // arrived.
  const auto percent =
      static_cast<std::int64_t>(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  printText(fmt::format("\rСкачивание архива: {:3d}% ({:.1f}/{:.1f} MB)", percent, megabytes(received),
                        megabytes(total)));
  // Integer division rounds toward zero, so the initial -1 falls into the same group as 0 to 9 and
  // the first log line comes at 10 % or later. After 12, a 19 is silent and a 20 is logged.
  if (percent / 10 == lastLogged_ / 10) return;
  ULOG(logger_, "  Download progress: {}% ({}/{} bytes)", percent, received, total);
  lastLogged_ = percent;
}

Status runBootstrap(const std::string& installDir, const std::string& manifestURL, std::string_view channel,
                    std::string_view platform, bool noLaunch, Logger& logger, const BootstrapIo& io) {
  platform::FileSystem& fs = io.engine.fs;
  ULOG(logger, "=== BOOTSTRAP MODE ===");
  ULOG(logger, "Install dir: {}", installDir);
  ULOG(logger, "Channel: {}  Platform: {}  NoLaunch: {}", channel, platform, boolText(noLaunch));

  if (auto made = fs.createDirectories(longPath(installDir)); !made) {
    return fail(Error::wrap(fmt::format("не удалось создать папку установки {}", installDir), made.error()));
  }

  printLine("Скачивание манифеста обновления...");
  ULOG(logger, "Fetching manifest: {}", redactUrl(manifestURL));
  auto manifest = fetchManifest(manifestURL, kManifestTimeout, withRouteLog(io.manifestClient, logger), io.releaseKey);
  if (!manifest) return fail(manifest.error());
  if (!io.releaseKey.empty()) ULOG(logger, "Manifest signature verified: {}", redactUrl(signatureURL(manifestURL)));
  // This runs before the check for an empty digest; head copes with that, since substr clamps the
  // length.
  ULOG(logger, "Manifest OK: version={} sha256={}… size={}", manifest->Version, head(manifest->SHA256, 12),
       manifest->SizeBytes);
  printLine(fmt::format("Доступна версия: {}", manifest->Version));
  // Checked before any temporary folder or download exists, because the comparison further down
  // would have nothing to compare with.
  if (manifest->SHA256.empty()) {
    return fail(std::string(
        "манифест не содержит sha256 — отказ от установки непроверенного пакета (это ожидаемо только для "
        "тестовых/dev-манифестов, не для production)"));
  }

  const std::string url = resolveDownloadURL(manifestURL, *manifest);
  ULOG(logger, "Resolved download URL: {}", redactUrl(url));

  auto made = platform::createUniqueTempDirectory("kaldo_bootstrap_");
  if (!made) return fail(Error::wrap("не удалось создать временную папку", made.error()));
  const std::string downloadDir = *made;
  // Declared before the archive's handle and therefore destroyed after it: on Windows the file
  // cannot be deleted while that handle is open. The removal's result is dropped, so it cannot
  // replace the status being returned.
  const OnExit removeDownload([&] { (void)fs.removeTree(longPath(downloadDir)); });

  const std::string archive =
      paths::join({downloadDir, archiveFileName(url, manifest->Version, platform)});
  printLine("Скачивание архива обновления...");
  DownloadProgress progress(logger);
  // std::ref keeps one progress object in use even if the callback is copied; separate copies
  // would each have their own lastLogged_.
  auto downloaded = downloadToFile(url, archive, manifest->SizeBytes, std::ref(progress), logger, io.download);
  // Ends the line that was rewritten in place. It comes before the error check so that a failure
  // message also starts on a fresh line.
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
  auto digest = sha256File(verified);
  if (!digest) return fail(Error::wrap("не удалось вычислить SHA-256 скачанного файла", digest.error()));
  // An exact text comparison: fetchManifest has trimmed and lower-cased the expected digest, and
  // the computed one is lower-case hexadecimal.
  if (*digest != manifest->SHA256) {
    return fail(fmt::format(
        "файл повреждён: SHA-256 не совпадает с манифестом (ожидалось {}, получено {}) — установка отменена",
        manifest->SHA256, *digest));
  }
  ULOG(logger, "SHA-256 verified: {}", *digest);
  printLine("Целостность подтверждена.");

  const bool existing = static_cast<bool>(fs.stat(longPath(paths::join({installDir, "KALDO.exe"}))));
  if (existing) {
    ULOG(logger, "Existing KALDO.exe found in install-dir — using safe update path (backup + rollback-on-failure)");
    printLine("В папке уже есть установка KALDO — обновление будет выполнено с резервной копией.");
  } else {
    ULOG(logger, "Install dir has no KALDO.exe — clean bootstrap install");
    printLine("Выполняется первая установка...");
  }
  // The flag is inverted because the parameter asks whether to start the application. The call
  // finishes before the locals are destroyed, so the handle and the download folder last through
  // the extraction.
  return applyBootstrapPackage(installDir, verified, existing, !noLaunch, logger, io.engine);
}

void pauseBeforeExit() {
  (void)platform::writeStdout("\nНажмите Enter, чтобы закрыть это окно...\n");
  // Returns at the end of input as well, so a run without a console to type in does not hang here.
  platform::skipStdinLine();
}

}  // namespace updater
