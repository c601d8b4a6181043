/*
 * Builds a release from the installed one plus the archive bytes it lacks. stageDeltaUpdate keeps
 * a strict order: fetch the index, decode it, tie it to the manifest's archive, plan against the
 * installation, weigh the plan's cost, then assemble. A failed step returns at once, so no archive
 * range is requested before the index and the plan have passed. During the assembly a callback
 * fetches the ranges and retries them, with one failure counter and one outcome shared by the
 * whole call.
 */
#include "bootstrap/delta_update.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "base/format.h"
#include "base/paths.h"
#include "base/url.h"
#include "bootstrap/range_fetch.h"
#include "delta/assemble.h"
#include "delta/chunk_index.h"
#include "delta/plan.h"
#include "platform/clock.h"
#include "platform/long_path.h"

namespace updater {
namespace {

// Bounds the whole index request: readChunkIndexBytes writes it over the total timeout of the
// caller's client settings.
constexpr std::chrono::seconds kIndexTimeout{30};

}  // namespace

// readChunkIndexBytes refuses a manifest by the same three conditions, so the two must change
// together.
bool hasChunkIndex(const UpdateManifest& manifest) {
  return !manifest.ChunksURL.empty() && !manifest.ChunksSHA256.empty() && manifest.ChunksSize > 0;
}

// A manifest size of zero or less skips only the size comparison; the digest must still match. It
// is compared letter for letter, which relies on decodeManifest having lowered the manifest's.
Status checkIndexOfManifest(const delta::ChunkIndex& index, const UpdateManifest& manifest) {
  // An index of another archive would have every range requested from the
  // wrong one, or, over an installation of the release it describes, install
  // that release's files without downloading a byte.
  if (manifest.SizeBytes > 0 && index.archiveSize != static_cast<std::uint64_t>(manifest.SizeBytes)) {
    return fail(Error(fmt::format("the chunk index describes an archive of {} bytes, the manifest one of {}",
                                  index.archiveSize, manifest.SizeBytes)));
  }
  if (manifest.SHA256.empty()) return fail(Error("the manifest gives no sha256 for the chunk index's archive"));
  const std::string digest = delta::hexOf(index.archiveSha256);
  if (digest != manifest.SHA256) {
    return fail(Error(fmt::format("the chunk index describes another archive: its SHA-256 is {}, the manifest's {}",
                                  digest, manifest.SHA256)));
  }
  return {};
}

Expected<DeltaOutcome> stageDeltaUpdate(const std::string& manifestURL, const UpdateManifest& manifest,
                                        const std::string& archiveURL, const std::string& installDir,
                                        const std::string& workDir, const std::string& stagingDir,
                                        const net::HttpClientSettings& indexClient, const ProgressCallback& progress,
                                        Logger& logger, const DownloadIo& io, const DeltaSettings& settings,
                                        platform::FileSystem& fs) {
  ULOG(logger, "Fetching chunk index: {}", redactUrl(resolveManifestRelativeURL(manifestURL, manifest.ChunksURL)));
  auto bytes = readChunkIndexBytes(manifestURL, manifest, kIndexTimeout, indexClient);
  if (!bytes) return fail(Error::wrap("the chunk index cannot be read", bytes.error()));
  auto index = delta::decodeChunkIndex(*bytes);
  if (!index) return fail(Error::wrap("the chunk index is refused", index.error()));
  if (auto ours = checkIndexOfManifest(*index, manifest); !ours) return fail(ours.error());

  auto plan = delta::planUpdate(*index, installDir, {}, fs);
  if (!plan) return fail(Error::wrap("the installed files cannot be read", plan.error()));
  ULOG(logger,
       "Delta plan: files unchanged/changed/new {}/{}/{}, chunks reused {}, {} bytes to download in {} requests of the "
       "archive's {}",
       plan->filesUnchanged, plan->filesChanged, plan->filesNew, plan->chunksReused, plan->bytesToDownload,
       plan->requests.size(), plan->archiveSize);
  // With the default share of 0.8 and an archive of 1000 bytes, a plan of 800 bytes is turned down
  // here and one of 799 goes on.
  if (static_cast<double>(plan->bytesToDownload) >=
      settings.fullArchiveShare * static_cast<double>(plan->archiveSize)) {
    return fail(Error(fmt::format("the plan needs {} of the archive's {} bytes, {:.0f}% or more",
                                  plan->bytesToDownload, plan->archiveSize, settings.fullArchiveShare * 100)));
  }

  std::unique_ptr<net::HttpClient> own;
  net::HttpClient* client = io.client;
  if (client == nullptr && !archiveURL.starts_with("file://")) {
    auto created = createDownloadClient(logger);
    if (!created) return fail(Error::wrap("network", created.error()));
    own = std::move(*created);
    client = own.get();
  }
  RangeFetcher fetcher(archiveURL, static_cast<std::int64_t>(index->archiveSize), client);
  platform::Clock& clock = io.clock != nullptr ? *io.clock : platform::systemClock();

  DeltaOutcome outcome;
  outcome.archiveSize = plan->archiveSize;
  // The attempts of the whole delta path: a request that fails on the way
  // goes on from its last byte, as the full download would; an answer or a
  // chunk that the checks refuse is never asked for again.
  int failures = 0;
  const std::string store = paths::join({workDir, "chunks.store"});
  auto assembled = delta::assembleRelease(
      *index, *plan, installDir, stagingDir, store,
      [&](const delta::ByteRange& range, const std::function<Status(std::string_view)>& onData) -> Status {
        // Bytes of this range already handed on. If a range of 500 bytes at offset 1000 breaks
        // after 200, the next request asks for 300 bytes at 1200.
        std::uint64_t delivered = 0;
        for (;;) {
          bool refused = false;
          auto fetched = fetcher.fetch(static_cast<std::int64_t>(range.offset + delivered),
                                       static_cast<std::int64_t>(range.length - delivered),
                                       [&](std::string_view piece) -> Status {
                                         if (auto taken = onData(piece); !taken) {
                                           // Tells data the assembly turned down from a broken
                                           // transfer; only the latter is worth another request.
                                           refused = true;
                                           return taken;
                                         }
                                         delivered += piece.size();
                                         // Counted after the piece is accepted, and a retry starts
                                         // behind it, so no accepted byte counts twice.
                                         outcome.downloaded += piece.size();
                                         return {};
                                       });
          if (fetched || refused || fetcher.answerRefused()) return fetched;
          // The counter is not reset between ranges: failures in one range leave fewer attempts
          // for those after it.
          if (++failures >= kDownloadAttempts) {
            return fail(Error::wrap(fmt::format("{} attempts failed", kDownloadAttempts), fetched.error()));
          }
          // Doubles with each failure: 1 second after the first, 2 after the second, 4 after the
          // third, as far as kDownloadAttempts lets it go.
          const std::chrono::seconds pause(1LL << (failures - 1));
          ULOG(logger, "  Range request failed (attempt {}/{}): {} — retrying in {}", failures, kDownloadAttempts,
               fetched.error(), goDuration(pause));
          clock.sleep(pause);
        }
      },
      [&](std::uint64_t received, std::uint64_t total) {
        if (progress) progress(static_cast<std::int64_t>(received), static_cast<std::int64_t>(total));
      },
      fs);
  (void)fs.remove(longPath(store));
  // The store is removed before this test, so it goes after a failed assembly too; a failure to
  // remove it does not fail the update.
  if (!assembled) return fail(assembled.error());
  ULOG(logger, "Delta update staged: {} bytes downloaded of the archive's {}", outcome.downloaded,
       outcome.archiveSize);
  return outcome;
}

}  // namespace updater
