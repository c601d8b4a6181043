/*
 * Runs a bootstrap install from start to finish: it settles the manifest address and the install
 * folder, hands both to runBootstrap, and turns the outcome into console text, log lines and an
 * exit status. The updater's own folder serves both steps as the fallback. A failure in either
 * step ends the process with status 1 through failBootstrap; success closes the logs and returns
 * 0.
 */
#include <chrono>

#include "base/paths.h"
#include "base/text.h"
#include "base/url.h"
#include "bootstrap/bootstrap.h"
#include "bootstrap/console.h"
#include "bootstrap/manifest_location.h"
#include "build_config.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "run/mode_support.h"
#include "run/modes.h"

namespace updater {
namespace {

constexpr std::chrono::milliseconds kSuccessPause{300};

// A person usually started this run: the failure stays on the screen until
// they have read it.
[[noreturn]] void failBootstrap(const Error& error) {
  (void)platform::writeStderr(fmt::format("\nОШИБКА: {}\n", redactCredentials(error.message())));
  pauseBeforeExit();
  platform::exitProcess(1);
}

}  // namespace

int runBootstrapMode(RunContext& run) {
  const Options& o = run.options;
  std::string updaterDir = ".";
  // An unknown executable path is not fatal: "." stays in place, so the later defaults refer to
  // the current directory.
  if (auto own = platform::ownExecutablePath(); own) {
    updaterDir = paths::dir(*own);
  } else {
    earlyLog(run.early, "BOOTSTRAP WARNING: could not determine executable path, using the current directory: {}",
             own.error());
  }

  auto manifestURL =
      resolveManifestURL(o.manifestUrl, updaterDir, o.platform, build::kDefaultManifestUrl, build::kServerRoot);
  if (!manifestURL) {
    // The logger masks credentials in what it is given; failBootstrap writes to standard error
    // directly and therefore masks them itself.
    ULOG(run.logger, "FATAL (bootstrap): {}", manifestURL.error());
    failBootstrap(manifestURL.error());
  }

  // A value of only spaces counts as not given, so "  " installs into the updater's own folder.
  const std::string_view typed = trimSpace(o.installDir);
  const std::string installDir = paths::clean(typed.empty() ? std::string_view(updaterDir) : typed);

  BootstrapIo io;
  io.releaseKey = run.releaseKey;
  const BootstrapRequest request{installDir, *manifestURL, o.channel, o.platform, o.noLaunch, o.allowDowngrade};
  if (auto done = runBootstrap(request, run.logger, io); !done) {
    ULOG(run.logger, "FATAL (bootstrap): {}", done.error());
    earlyLog(run.early, "BOOTSTRAP FATAL: {}", done.error());
    failBootstrap(done.error());
  }
  printLine(o.noLaunch ? "Готово. KALDO установлен (запуск пропущен: --no-launch)."
                       : "Готово. KALDO установлен и запущен.");
  earlyLog(run.early, "=== BOOTSTRAP COMPLETE ===");
  platform::sleepFor(kSuccessPause);
  // Comes last, since the lines above still write to the logs.
  closeLogs(run);
  return 0;
}

}  // namespace updater
