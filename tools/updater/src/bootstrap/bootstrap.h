#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "bootstrap/netdownload.h"
#include "engine/io.h"
#include "platform/http_client.h"

namespace updater {

// What bootstrap mode runs on; tests trust a test certificate authority and
// bring their own download client and clock, and the file system and clock
// of the install folder, the archive's digest and the installation.
struct BootstrapIo {
  platform::HttpClientSettings manifestClient;
  DownloadIo download;
  EngineIo engine;
  // The vendor's public key pinned into the program; empty: the manifest is
  // not signed and only its SHA-256 vouches for the archive.
  std::string releaseKey;
};

// Bootstrap mode from the manifest URL to the installed application: reads
// the manifest, refuses one without a SHA-256 digest, downloads the archive
// into a fresh "kaldo_bootstrap_" folder with progress on the console,
// verifies the digest and installs (applyBootstrapPackage) from the one
// handle the digest was read through, which nobody may change on Windows
// (FileSystem::openReadDenyWrite). The download folder is removed on every
// way out. Errors are the user's messages.
Status runBootstrap(const std::string& installDir, const std::string& manifestURL, std::string_view channel,
                    std::string_view platform, bool noLaunch, Logger& logger, const BootstrapIo& io = {});

// The archive's file name from its URL: the last element before any query,
// or "KALDO-<version>-<platform>.zip" when there is none, with every
// separator and ".." in it replaced by "_" so that it names a file inside
// the download folder.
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
