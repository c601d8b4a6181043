#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "bootstrap/archive_download.h"
#include "bootstrap/manifest.h"
#include "delta/chunk_index.h"
#include "net/http_client.h"
#include "platform/file_system.h"

namespace updater {

// When an update of an installation downloads only the chunks it lacks.
struct DeltaSettings {
  // A plan that needs this share of the archive's bytes or more downloads
  // the whole archive instead: one request, and a digest over one file.
  double fullArchiveShare = 0.8;
};

// Whether the manifest names a chunk index (all three fields).
bool hasChunkIndex(const UpdateManifest& manifest);

// Refuses a chunk index that describes another archive than the manifest's:
// another size, or another SHA-256 than the manifest's sha256 (a manifest
// without one ties no index to its archive). The manifest is what its
// signature vouches for; the index is only fetched beside it.
Status checkIndexOfManifest(const delta::ChunkIndex& index, const UpdateManifest& manifest);

// What the delta path did, for the caller's lines.
struct DeltaOutcome {
  std::uint64_t downloaded = 0;   // bytes of the archive received
  std::uint64_t archiveSize = 0;  // the full archive's
};

// Builds the release of `manifest` in `stagingDir` from the installation in
// `installDir` and the chunks it lacks, fetched by range from `archiveURL`:
// the chunk index read like the manifest (`indexClient`: its client
// settings, proxies and redirects) and checked against the manifest, the
// plan logged, then every chunk and file verified as it is written
// (delta::assembleRelease). `workDir` is the caller's private folder (the
// fetched chunks are kept there). Any failure comes back with its cause and
// leaves the installation untouched: the caller then downloads the whole
// archive. `progress` sees the plan's bytes.
Expected<DeltaOutcome> stageDeltaUpdate(const std::string& manifestURL, const UpdateManifest& manifest,
                                        const std::string& archiveURL, const std::string& installDir,
                                        const std::string& workDir, const std::string& stagingDir,
                                        const net::HttpClientSettings& indexClient, const ProgressCallback& progress,
                                        Logger& logger, const DownloadIo& io = {},
                                        const DeltaSettings& settings = {},
                                        platform::FileSystem& fs = platform::systemFileSystem());

}  // namespace updater
