#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "bootstrap/archive_download.h"
#include "bootstrap/delta_update.h"
#include "bootstrap/manifest.h"
#include "engine/io.h"
#include "net/http_client.h"

namespace updater {

// What bootstrap mode runs on; tests trust a test certificate authority and
// bring their own download client and clock, and the file system and clock
// of the install folder, the archive's digest and the installation.
struct BootstrapIo {
  net::HttpClientSettings manifestClient;
  DownloadIo download;
  EngineIo engine;
  // The vendor's public key pinned into the program; empty: the manifest is
  // not signed and only its SHA-256 vouches for the archive.
  std::string releaseKey;
  // When an installation downloads only the chunks it lacks.
  DeltaSettings delta;
};

// What a bootstrap run is asked to do (its command line).
struct BootstrapRequest {
  std::string installDir;
  std::string manifestURL;
  std::string channel = "stable";
  std::string platform = "win64";
  bool noLaunch = false;
  // Under a release key, a release older than the installed one is refused
  // unless an administrator asks for it (--allow-downgrade).
  bool allowDowngrade = false;
};

// Bootstrap mode from the manifest URL to the installed application: reads
// the manifest, refuses one without a SHA-256 digest (and, under a release
// key, one made for another platform or older than the installed release),
// updates an installation by the chunks it lacks when the release has a
// chunk index (stageDeltaUpdate; any failure of that way is logged with its
// cause and the whole archive follows), else downloads the archive into a
// fresh "kaldo_bootstrap_" folder with progress on the console, verifies
// the digest and installs
// (applyBootstrapPackage) from the one handle the digest was read through,
// which nobody may change on Windows (FileSystem::openReadDenyWrite). The
// install directory is taken for the folder it leads to, links resolved.
// The download folder is removed on every way out. Errors are the user's
// messages.
Status runBootstrap(const BootstrapRequest& request, Logger& logger, const BootstrapIo& io = {});

// Under a release key the signature vouches for a manifest's bytes, not for
// when or for whom they were made: a manifest for another platform than
// kBuildPlatform is refused, and so is a release older than the one that
// `installDir` records, unless `allowDowngrade`. The same version passes (a
// repair), and so does every release when no version is recorded or either
// does not read as a version. A record that is there but cannot be read
// (readReleaseRecord) refuses every release, naming the file, unless
// `allowDowngrade`.
Status checkSignedRelease(const UpdateManifest& manifest, const std::string& installDir, bool allowDowngrade,
                          Logger& logger, platform::FileSystem& fs);

// The archive's file name from its URL: the last element before any query,
// or "KALDO-<version>-<platform>.zip" when there is none, with every
// separator, ".." and ":" in it replaced by "_" so that it names a plain
// file inside the download folder.
std::string archiveFileName(std::string_view downloadURL, std::string_view version, std::string_view platform);

// The download's progress: a console line rewritten in place, and a log line
// whenever the tens of the percentage change (none below 10 %).
class DownloadProgress {
 public:
  explicit DownloadProgress(Logger& logger) : logger_(logger) {}
  void operator()(std::int64_t received, std::int64_t total);

 private:
  Logger& logger_;
  std::int64_t lastLogged_ = -1;
};

// The empty line, the prompt, and a wait for Enter (or the end of input).
void pauseBeforeExit();

}  // namespace updater
