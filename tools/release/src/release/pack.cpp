#include "release/pack.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/flag_set.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "crypto/sha256.h"
#include "crypto/signature.h"
#include "delta/chunk_index.h"
#include "delta/chunked_archive.h"
#include "engine/backup_location.h"
#include "platform/file.h"
#include "platform/long_path.h"
#include "platform/process.h"
#include "release/command_options.h"
#include "release/release_folder.h"
#include "zip/zip_writer.h"

namespace updater::release {
namespace {

constexpr std::string_view kManifestName = "latest.json";
constexpr std::string_view kSignatureName = "latest.json.sig";

struct PackOptions {
  std::string from;
  std::string version;
  std::string out;
  std::string channel;
  std::string platform;
  std::string minVersion;
  std::string notes;
  std::string downloadUrl;
  std::string chunksUrl;
  std::string sign;        // the private key file; empty: no signature
  std::string chunkSizes;  // "<min>,<average>,<max>" in KiB; empty: the defaults
};

// What a successful run wrote.
struct Packed {
  std::string archive;
  std::uint64_t size = 0;
  std::string sha256;
  std::string digest;  // the same 32 bytes unencoded, for the archive's signature
  std::string manifest;
  std::string signature;         // the manifest's; empty without --sign
  std::string archiveSignature;  // the archive's; empty without --sign
  std::string signer;            // the public key of the signing key
  std::string note;              // on the download_url chosen, if any
  std::string chunks;            // the chunk index
  std::uint64_t chunksSize = 0;
  std::string chunksSha256;
  std::size_t chunkCount = 0;
};

std::string archiveName(std::string_view version) { return fmt::format("KALDO-{}.zip", version); }
std::string chunksName(std::string_view version) { return fmt::format("KALDO-{}.chunks", version); }

// "--chunk-sizes 16,64,256": the least, average and largest chunk in KiB.
Expected<delta::ChunkSizes> chunkSizesOf(const std::string& text) {
  if (text.empty()) return delta::defaultChunkSizes();
  std::uint32_t kib[3] = {};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find(',', at) : text.size();
    const std::string part = end == std::string::npos ? std::string() : text.substr(at, end - at);
    if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos) {
      return fail(fmt::format("--chunk-sizes {} is not <min>,<average>,<max> in KiB", goQuote(text)));
    }
    kib[i] = static_cast<std::uint32_t>(std::stoul(part));
    at = end + 1;
  }
  const delta::ChunkSizes sizes{kib[0] * 1024, kib[1] * 1024, kib[2] * 1024};
  if (!delta::validChunkSizes(sizes)) {
    return fail(fmt::format("--chunk-sizes {}: the sizes must grow, the average be a power of two, the largest at "
                            "most 16384 KiB",
                            goQuote(text)));
  }
  return sizes;
}

// A name in the output folder that this run alone uses.
std::string temporaryName(std::string_view name) { return fmt::format(".{}.{}.tmp", name, platform::ownPid()); }

// The manifest the updater reads: the required fields first, then the
// optional ones that were given.
std::string manifestText(const PackOptions& o, const Packed& packed, std::string_view downloadUrl,
                         std::string_view chunksUrl) {
  nlohmann::ordered_json m;
  m["version"] = o.version;
  m["download_url"] = downloadUrl;
  m["sha256"] = packed.sha256;
  m["size_bytes"] = packed.size;
  // An updater that knows them fetches only what its installation lacks;
  // one that does not ignores them and downloads the archive.
  m["chunks_url"] = chunksUrl;
  m["chunks_sha256"] = packed.chunksSha256;
  m["chunks_size"] = packed.chunksSize;
  if (!o.channel.empty()) m["channel"] = o.channel;
  if (!o.platform.empty()) m["platform"] = o.platform;
  if (!o.minVersion.empty()) m["min_version"] = o.minVersion;
  if (!o.notes.empty()) m["release_notes"] = o.notes;
  return m.dump(2) + "\n";
}

Status writeText(platform::FileSystem& fs, const std::string& path, std::string_view text) {
  auto file = fs.create(path, 0644);
  if (!file) return fail(file.error());
  if (auto written = file->write(text); !written) return written;
  return file->close();
}

// The download_url of a release written to `out`, whose manifest will be
// served from the matching place of the server: the updater takes a
// relative one against what precedes the last "/releases/" of the
// manifest's URL, else against the manifest's folder.
struct DownloadUrl {
  std::string url;
  std::string note;     // said on standard output
  std::string warning;  // a layout where the archive's name would not lead to it
};

DownloadUrl downloadUrlFor(const std::string& out, const std::string& archive) {
  std::vector<std::string> elements;
  for (std::string rest = out; !paths::isRoot(rest) && rest != paths::dir(rest); rest = paths::dir(rest)) {
    elements.insert(elements.begin(), paths::base(rest));
  }
  const auto releases = std::find(elements.rbegin(), elements.rend(), "releases");
  if (releases == elements.rend()) return {archive, "", ""};
  // The elements from "releases" on: the path below the server's root.
  std::string below;
  for (auto it = releases.base() - 1; it != elements.end(); ++it) below += *it + "/";
  const std::string url = below + archive;
  const std::size_t after = static_cast<std::size_t>(releases - elements.rbegin());
  if (after == 1 || after == 2) {
    return {url,
            fmt::format("download_url is {}: the updater takes it against what precedes /releases/ in the manifest's "
                        "URL, so it leads to the archive beside latest.json",
                        url),
            ""};
  }
  return {archive, "",
          fmt::format("the archive's name alone would lead the updater to what precedes /releases/ in the manifest's "
                      "URL, not to the archive beside latest.json: give --download-url {} (or an absolute URL)",
                      url)};
}

// What a run has made in the output folder: the files under temporary
// names, the folders it created. Everything goes again unless the run ends
// well.
class Leftovers {
 public:
  explicit Leftovers(platform::FileSystem& fs) : fs_(fs) {}
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers() {
    if (kept_) return;
    for (const std::string& file : files_) (void)fs_.remove(file);
    // Innermost first; a folder that is not empty stays.
    for (const std::string& folder : folders_) (void)fs_.remove(folder);
  }
  void addFile(std::string path) { files_.push_back(std::move(path)); }
  void addFolder(std::string path) { folders_.push_back(std::move(path)); }
  void keep() { kept_ = true; }

 private:
  platform::FileSystem& fs_;
  std::vector<std::string> files_;
  std::vector<std::string> folders_;
  bool kept_ = false;
};

// Creates the output folder and its missing parents, noting each one made.
Status makeOutputFolder(platform::FileSystem& fs, const std::string& out, Leftovers& leftovers) {
  for (std::string folder = out;; folder = paths::dir(folder)) {
    auto info = fs.lstat(longPath(folder));
    if (info || !errorIs(info.error(), ErrorKind::NotFound)) break;
    leftovers.addFolder(longPath(folder));
    if (paths::dir(folder) == folder) break;
  }
  return fs.createDirectories(longPath(out), 0755);
}

Expected<Packed> pack(const PackOptions& o, CommandIo& io) {
  // Everything that can be refused is, before anything is written.
  if (auto checked = checkVersion(o.version); !checked) return fail(checked.error());
  for (const auto& [name, value] : {std::pair{"--channel", &o.channel}, std::pair{"--platform", &o.platform},
                                    std::pair{"--min-version", &o.minVersion}, std::pair{"--notes", &o.notes},
                                    std::pair{"--download-url", &o.downloadUrl}, std::pair{"--chunks-url", &o.chunksUrl}}) {
    if (!utf8::isValid(*value)) return fail(fmt::format("{} is not UTF-8 text", name));
  }
  for (const auto& [name, value] : {std::pair{"--from", &o.from}, std::pair{"--out", &o.out}}) {
    if (value->empty()) return fail(fmt::format("{} names no folder", name));
  }
  auto from = platform::absolutePath(o.from);
  if (!from) return fail(from.error());
  auto out = platform::absolutePath(o.out);
  if (!out) return fail(out.error());
  switch (pathOverlap(*out, *from, platform::fileNamesIgnoreCase(), paths::kSeparator)) {
    case PathOverlap::Same:
    case PathOverlap::FirstInsideSecond:
      return fail(fmt::format("the output folder {} lies inside the release folder {}", *out, *from));
    default:
      break;
  }
  // A link to a folder will do: the files are written through it.
  if (auto info = io.fs.stat(longPath(*out)); info && !info->isDirectory()) {
    return fail(fmt::format("the output folder {} is not a folder", *out));
  }
  auto chunkSizes = chunkSizesOf(o.chunkSizes);
  if (!chunkSizes) return fail(chunkSizes.error());
  auto release = examineReleaseFolder(*from, io.fs);
  if (!release) return fail(release.error());
  std::string signingKey;
  Packed packed;
  if (!o.sign.empty()) {
    auto key = platform::readFile(longPath(o.sign));
    if (!key) return fail(Error::wrap(fmt::format("the signing key {} cannot be read", o.sign), key.error()));
    auto signer = crypto::publicKeyOf(*key);
    if (!signer) return fail(Error::wrap(fmt::format("the signing key {} cannot be used", o.sign), signer.error()));
    signingKey = std::move(*key);
    packed.signer = std::move(*signer);
  }

  if (!release->hasUpdater) {
    io.err(
        "kaldo-release: warning: the release has no Updater.exe: an installation made from it by bootstrap mode has "
        "no updater to update itself with\n");
  }
  for (const std::string& entry : release->serviceEntries) {
    io.err(fmt::format(
        "kaldo-release: warning: {} is a service {}: the updater's backup never holds it, so a rollback cannot bring "
        "back what it replaces\n",
        entry, entry.ends_with('/') ? "folder" : "file"));
  }

  Leftovers leftovers(io.fs);
  if (auto made = makeOutputFolder(io.fs, *out, leftovers); !made) return fail(made.error());
  packed.archive = paths::join({*out, archiveName(o.version)});
  packed.manifest = paths::join({*out, kManifestName});
  const std::string archiveTemp = longPath(paths::join({*out, temporaryName(archiveName(o.version))}));
  const std::string manifestTemp = longPath(paths::join({*out, temporaryName(kManifestName)}));
  const std::string signatureTemp = longPath(paths::join({*out, temporaryName(kSignatureName)}));
  const std::string archiveSignatureName = archiveName(o.version) + ".sig";
  const std::string archiveSignatureTemp = longPath(paths::join({*out, temporaryName(archiveSignatureName)}));
  const std::string chunksTemp = longPath(paths::join({*out, temporaryName(chunksName(o.version))}));
  packed.chunks = paths::join({*out, chunksName(o.version)});
  leftovers.addFile(archiveTemp);
  leftovers.addFile(chunksTemp);
  leftovers.addFile(manifestTemp);
  leftovers.addFile(signatureTemp);
  leftovers.addFile(archiveSignatureTemp);
  const std::string signaturePath = paths::join({*out, kSignatureName});
  const std::string archiveSignaturePath = paths::join({*out, archiveSignatureName});

  // Each file cut into content-defined chunks that inflate alone, and their
  // index beside the archive. The index names the archive by its size and
  // digest, read back from the disk as a client will download it, which the
  // manifest gives too.
  auto index = delta::writeChunkedArchive(archiveTemp, std::move(release->inputs), *chunkSizes, {}, io.fs);
  if (!index) return fail(index.error());
  packed.size = index->archiveSize;
  packed.digest.assign(reinterpret_cast<const char*>(index->archiveSha256.data()), index->archiveSha256.size());
  packed.sha256 = crypto::lowerHex(packed.digest);
  const std::string indexBytes = delta::encodeChunkIndex(*index);
  if (auto written = writeText(io.fs, chunksTemp, indexBytes); !written) return fail(written.error());
  packed.chunksSize = indexBytes.size();
  auto indexDigest = crypto::Sha256::create();
  if (!indexDigest) return fail(indexDigest.error());
  if (auto fed = indexDigest->update(indexBytes); !fed) return fail(fed.error());
  auto indexHex = indexDigest->finishHex();
  if (!indexHex) return fail(indexHex.error());
  packed.chunksSha256 = std::move(*indexHex);
  for (const delta::IndexEntry& e : index->entries) packed.chunkCount += e.chunks.size();

  DownloadUrl chosen = {o.downloadUrl, "", ""};
  if (o.downloadUrl.empty()) chosen = downloadUrlFor(*out, archiveName(o.version));
  DownloadUrl chosenChunks = {o.chunksUrl, "", ""};
  if (o.chunksUrl.empty()) chosenChunks = downloadUrlFor(*out, chunksName(o.version));
  const std::string& downloadUrl = chosen.url;
  packed.note = chosen.note;
  if (!chosen.warning.empty()) io.err(fmt::format("kaldo-release: warning: {}\n", chosen.warning));
  // One warning for a layout that leads both elsewhere; the index's own
  // when only the archive's URL was given.
  if (!o.downloadUrl.empty() && !chosenChunks.warning.empty()) {
    io.err(fmt::format("kaldo-release: warning: {}\n", chosenChunks.warning));
  }
  const std::string manifest = manifestText(o, packed, downloadUrl, chosenChunks.url);
  if (auto written = writeText(io.fs, manifestTemp, manifest); !written) return fail(written.error());
  if (!signingKey.empty()) {
    // Over the manifest's exact bytes, which the updater verifies before it reads them.
    auto signature = crypto::signData(signingKey, manifest);
    if (!signature) return fail(Error::wrap("the manifest cannot be signed", signature.error()));
    if (auto written = writeText(io.fs, signatureTemp, *signature); !written) return fail(written.error());
    packed.signature = signaturePath;
    // Over the archive's bytes, for the updater's apply mode, which is handed
    // the archive without a manifest.
    auto archiveSignature = crypto::signDigest(signingKey, packed.digest);
    if (!archiveSignature) return fail(Error::wrap("the archive cannot be signed", archiveSignature.error()));
    if (auto written = writeText(io.fs, archiveSignatureTemp, *archiveSignature); !written) {
      return fail(written.error());
    }
    packed.archiveSignature = archiveSignaturePath;
  }
  // The archive first, then the signatures: a manifest never names an
  // archive that is not there, and a pinned updater finds its signature
  // with it.
  std::vector<std::pair<std::string, std::string>> moves = {{archiveTemp, packed.archive},
                                                            {chunksTemp, packed.chunks}};
  if (!packed.signature.empty()) {
    moves.emplace_back(archiveSignatureTemp, archiveSignaturePath);
    moves.emplace_back(signatureTemp, signaturePath);
  }
  moves.emplace_back(manifestTemp, packed.manifest);
  for (std::size_t i = 0; i < moves.size(); ++i) {
    if (auto renamed = io.fs.rename(moves[i].first, longPath(moves[i].second)); !renamed) {
      for (std::size_t done = 0; done < i; ++done) leftovers.addFile(longPath(moves[done].second));
      return fail(renamed.error());
    }
  }
  leftovers.keep();
  // The signatures of an earlier release would not match this one: a pinned
  // updater is better told that there are none.
  if (packed.signature.empty()) {
    for (const auto& [path, what] : {std::pair{signaturePath, "manifest"}, std::pair{archiveSignaturePath, "archive"}}) {
      if (auto removed = io.fs.remove(longPath(path)); removed) {
        io.err(fmt::format("kaldo-release: warning: removed {}, the signature of an earlier {}\n", path, what));
      }
    }
  }
  return packed;
}

void registerOptions(FlagSet& flags, PackOptions& o) {
  flags.addString("from", &o.from, "", "the release folder");
  flags.addString("version", &o.version, "", "the release's version");
  flags.addString("out", &o.out, "", "where the archive and the manifest go");
  flags.addString("channel", &o.channel, "", "the manifest's channel");
  flags.addString("platform", &o.platform, "", "the manifest's platform");
  flags.addString("min-version", &o.minVersion, "", "the manifest's min_version");
  flags.addString("notes", &o.notes, "", "the manifest's release_notes");
  flags.addString("download-url", &o.downloadUrl, "", "the manifest's download_url");
  flags.addString("chunks-url", &o.chunksUrl, "", "the manifest's chunks_url");
  flags.addString("chunk-sizes", &o.chunkSizes, "", "the least, average and largest chunk in KiB");
  flags.addString("sign", &o.sign, "", "the private key file that signs the manifest");
}

}  // namespace

std::string packUsage() {
  return "usage: kaldo-release pack --from <release folder> --version <version> --out <folder> [options]\n"
         "\n"
         "Writes <folder>/KALDO-<version>.zip, its chunk index <folder>/KALDO-<version>.chunks and\n"
         "<folder>/latest.json, the manifest that the updater reads.\n"
         "Options take their value as \"--name value\" or \"--name=value\".\n"
         "\n"
         "  --from <folder>          the release: KALDO.exe and everything that is installed beside it\n"
         "  --version <version>      the release's version: letters, digits, \".\", \"-\", \"_\" and \"+\"\n"
         "  --out <folder>           where the archive and the manifest go; created when missing\n"
         "  --channel <name>         the manifest's \"channel\"\n"
         "  --platform <name>        the manifest's \"platform\"\n"
         "  --min-version <version>  the manifest's \"min_version\"\n"
         "  --notes <text>           the manifest's \"release_notes\"\n"
         "  --download-url <url>     the manifest's \"download_url\": an absolute URL, or one relative to what\n"
         "                           precedes \"/releases/\" in the manifest's URL (else to the manifest's folder).\n"
         "                           Without it: the archive's name, or, when --out ends in releases/<platform>\n"
         "                           or releases/<platform>/<channel> (the server's layout), the path from\n"
         "                           releases/ to the archive beside the manifest\n"
         "  --chunks-url <url>       the manifest's \"chunks_url\", the chunk index's URL, by the same rules\n"
         "  --chunk-sizes <a,b,c>    the least, average and largest chunk in KiB (default 16,64,256)\n"
         "  --sign <key file>        also writes <folder>/latest.json.sig and <folder>/KALDO-<version>.zip.sig, the\n"
         "                           signatures of the manifest and of the archive made with the private key of\n"
         "                           kaldo-release keygen\n";
}

int runPack(const std::vector<std::string>& args, CommandIo& io) {
  PackOptions o;
  FlagSet flags("kaldo-release pack");
  registerOptions(flags, o);
  if (auto done = parseCommandOptions(flags, args, "pack", {"from", "version", "out"}, 0, packUsage(), io)) {
    return *done;
  }

  auto packed = pack(o, io);
  if (!packed) return commandFailed(io, packed.error().message());
  io.out(fmt::format("kaldo-release: wrote {} ({} bytes, sha256 {})\n", packed->archive, packed->size, packed->sha256));
  io.out(fmt::format("kaldo-release: wrote {} ({} bytes, sha256 {}; {} chunks)\n", packed->chunks, packed->chunksSize,
                     packed->chunksSha256, packed->chunkCount));
  io.out(fmt::format("kaldo-release: wrote {}\n", packed->manifest));
  if (!packed->note.empty()) io.out(fmt::format("kaldo-release: {}\n", packed->note));
  if (!packed->signature.empty()) {
    io.out(fmt::format("kaldo-release: wrote {}, signed by the public key {}\n", packed->signature, packed->signer));
    io.out(fmt::format("kaldo-release: wrote {}, the archive's signature for the updater's apply mode\n",
                       packed->archiveSignature));
  }
  return 0;
}

}  // namespace updater::release
