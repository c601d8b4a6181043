/*
 * Works out, without installing anything, what an update of a folder would download. The manifest
 * is read first, then the chunk index it names, and only an index that matches the manifest's
 * archive is compared with the installed folder. The resulting plan is printed as a table or as
 * JSON. A failed step ends the run before any plan is printed, so standard output holds a whole
 * plan or none.
 */
#include "release/plan.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "base/flag_set.h"
#include "base/url.h"
#include "bootstrap/delta_update.h"
#include "bootstrap/manifest.h"
#include "delta/chunk_index.h"
#include "delta/plan.h"
#include "engine/backup_location.h"
#include "platform/long_path.h"
#include "platform/file_system.h"
#include "release/command_options.h"
#include "release/verify.h"

namespace updater::release {
namespace {

// Passed separately to the manifest read and to the index read, so it is not a limit on the whole
// command.
constexpr std::chrono::seconds kFetchTimeout{60};
// 1024 * 1024 bytes, the unit of the amounts that the table's last line labels MB.
constexpr double kMiB = 1048576.0;

// A whole of zero gives "-" instead of a division by zero; 1 of 3 gives "33.33%".
std::string percentOf(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? std::string("-") : fmt::format("{:.2f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

std::string table(const std::string& installed, const UpdateManifest& manifest, const delta::UpdatePlan& p) {
  std::string out = fmt::format("kaldo-release: the plan of an update of {} to version {}\n", installed,
                                manifest.Version);
  // Rows without a byte figure leave the last column blank, since bytes defaults to an empty
  // string.
  const auto row = [&](std::string_view what, std::uint64_t count, std::string bytes = {}) {
    out += fmt::format("  {:<18} {:>10} {:>16}\n", what, count, bytes);
  };
  out += fmt::format("  {:<18} {:>10} {:>16}\n", "", "count", "bytes");
  row("files unchanged", p.filesUnchanged);
  row("files changed", p.filesChanged);
  row("files new", p.filesNew);
  row("chunks reused", p.chunksReused);
  row("chunks fetched", p.chunksFetched, std::to_string(p.chunkBytes));
  // The bytes on this row are the plan's total download, kept apart from the chunk bytes on the
  // row above; the closing line takes its amount and its percentage from this total.
  row("requests", p.requests.size(), std::to_string(p.bytesToDownload));
  out += fmt::format("  {:<18} {:>10} {:>16}\n", "whole archive", "", p.archiveSize);
  // With 5242880 bytes to download from an archive of 104857600, this line reads 5.0 MB, 5.00% and
  // 100.0 MB.
  out += fmt::format("kaldo-release: downloads {:.1f} MB in {} requests, {} of the archive's {:.1f} MB\n",
                     static_cast<double>(p.bytesToDownload) / kMiB, p.requests.size(),
                     percentOf(p.bytesToDownload, p.archiveSize), static_cast<double>(p.archiveSize) / kMiB);
  return out;
}

// The ordered type keeps the keys in the order they are assigned here, so the output's layout is
// stable from run to run.
std::string json(const std::string& installed, const UpdateManifest& manifest, const delta::UpdatePlan& p) {
  nlohmann::ordered_json j;
  j["version"] = manifest.Version;
  j["installed"] = installed;
  // Each inner list is a pair that starts with a string, which makes the library build an object;
  // a list of another shape would become an array.
  j["files"] = {{"unchanged", p.filesUnchanged}, {"changed", p.filesChanged}, {"new", p.filesNew}};
  j["chunks"] = {{"reused", p.chunksReused}, {"fetched", p.chunksFetched}, {"fetched_bytes", p.chunkBytes}};
  j["requests"] = p.requests.size();
  j["download_bytes"] = p.bytesToDownload;
  j["archive_bytes"] = p.archiveSize;
  // The folder's name may hold bytes that are not UTF-8. The default handler would throw on them,
  // while replace puts U+FFFD in their place and still prints the plan.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string planUsage() {
  return "usage: kaldo-release plan --manifest <manifest path or URL> --installed <folder> [--json]\n"
         "\n"
         "Shows what an update of an installed folder to the manifest's release downloads by the release's chunk\n"
         "index: the files that are the same already, changed or new; the chunks found anywhere in the folder\n"
         "(a moved or renamed file counts) and those fetched from the archive; the bytes and the requests, against\n"
         "the whole archive.\n"
         "\n"
         "  --manifest <url>     the manifest: a local path, or an http://, https:// or file:// URL\n"
         "  --installed <dir>    the installed folder (one that does not exist: a first installation)\n"
         "  --json               the plan as JSON\n";
}

int runPlan(const std::vector<std::string>& args, CommandIo& io) {
  std::string manifestArg;
  std::string installed;
  bool asJson = false;
  FlagSet flags("kaldo-release plan");
  flags.addString("manifest", &manifestArg, "", "the manifest");
  flags.addString("installed", &installed, "", "the installed folder");
  flags.addBool("json", &asJson, false, "the plan as JSON");
  if (auto done = parseCommandOptions(flags, args, "plan", {"manifest", "installed"}, 0, planUsage(), io)) {
    return *done;
  }
  if (manifestArg.empty()) return usageError(io, "--manifest names no manifest", planUsage());
  if (installed.empty()) return usageError(io, "--installed names no folder", planUsage());
  auto url = urlOfArgument(manifestArg);
  if (!url) return commandFailed(io, url.error().message());
  auto bytes = readManifestBytes(*url, kFetchTimeout);
  if (!bytes) return commandFailed(io, Error::wrap("the manifest cannot be read", bytes.error()).message());
  // Decoding gets the manifest's URL as well as its bytes, and the same URL goes to the index read
  // further down.
  auto manifest = decodeManifest(*bytes, *url);
  if (!manifest) {
    return commandFailed(io, Error::wrap("the manifest is not one the updater reads", manifest.error()).message());
  }
  // Both fields are checked before the index is fetched, so a manifest that cannot lead to a plan
  // costs no second download.
  if (manifest->ChunksURL.empty()) {
    return commandFailed(io, "the manifest names no chunk index (chunks_url): pack the release again with this "
                             "kaldo-release");
  }
  if (manifest->SHA256.empty()) {
    return commandFailed(io, "the manifest gives no sha256: the updater refuses to install it");
  }
  auto indexBytes = readChunkIndexBytes(*url, *manifest, kFetchTimeout);
  if (!indexBytes) return commandFailed(io, Error::wrap("the chunk index cannot be read", indexBytes.error()).message());
  auto index = delta::decodeChunkIndex(*indexBytes);
  if (!index) return commandFailed(io, index.error().message());
  // The updater plans by no index of another archive than the manifest's.
  if (auto ours = checkIndexOfManifest(*index, *manifest); !ours) {
    return commandFailed(io, indexOfAnotherArchive(ours.error()));
  }
  // Through links and junctions to the folder the updater would read.
  auto folder = resolveFolder(installed);
  if (!folder) return commandFailed(io, folder.error().message());
  // info stays in scope in the else branch below, where it is known to hold a value. Only a folder
  // that was not found goes on to planning; another error, such as denied access, ends the run.
  if (auto info = io.fs.stat(longPath(folder->path)); !info) {
    // A mistyped name would plan a first installation without a word.
    if (!errorIs(info.error(), ErrorKind::NotFound)) return commandFailed(io, info.error().message());
    io.err(fmt::format("kaldo-release: {} does not exist: the plan is that of a first installation\n",
                       folder->shown()));
  } else if (!info->isDirectory()) {
    return commandFailed(io, fmt::format("{} is no folder", folder->shown()));
  }
  auto plan = delta::planUpdate(*index, folder->path, {}, io.fs);
  if (!plan) return commandFailed(io, Error::wrap("the installed folder cannot be read", plan.error()).message());
  // The notice about a missing folder went to standard error, so with --json standard output is
  // still one JSON document.
  io.out(asJson ? json(folder->shown(), *manifest, *plan) : table(folder->shown(), *manifest, *plan));
  return 0;
}

}  // namespace updater::release
