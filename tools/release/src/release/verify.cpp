#include "release/verify.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "base/flag_set.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/on_exit.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/url.h"
#include "bootstrap/archive_download.h"
#include "bootstrap/delta_update.h"
#include "bootstrap/manifest.h"
#include "crypto/file_digest.h"
#include "crypto/sha256.h"
#include "delta/chunk_index.h"
#include "engine/checks.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/long_path.h"
#include "release/command_options.h"
#include "zip/unzip.h"

namespace updater::release {
namespace {

// One limit for the manifest, the chunk index and both signatures. The archive's download is not
// given it.
constexpr std::chrono::seconds kManifestTimeout{15};

// The signatures are read within the manifest's time, as the updater reads them.
net::HttpClientSettings signatureClient() {
  net::HttpClientSettings settings;
  settings.totalTimeout = kManifestTimeout;
  return settings;
}

// The download's retry lines go to standard error; the extraction's and the
// check's progress is not shown (their errors are).
class CommandLogger : public Logger {
 public:
  explicit CommandLogger(CommandIo& io, bool shown) : io_(io), shown_(shown) {}
  void log(std::string_view, int, std::string_view message) override {
    // Redacted here because a download's message can quote the URL, and a URL can carry a user
    // name and password.
    if (shown_) io_.err(fmt::format("kaldo-release: {}\n", redactCredentials(message)));
  }

 private:
  CommandIo& io_;
  bool shown_;
};

// Filled in step by step by verify and returned only when all checks have passed, so runVerify may
// print from it without asking again. `size` is the measured one, not the manifest's size_bytes,
// which may be 0.
struct Verified {
  std::string url;
  UpdateManifest manifest;
  std::string downloadUrl;
  std::int64_t size = 0;
};

// A signature that does not hold, in the tool's words with the updater's
// text after them; one that is not there names the fix.
Error signatureProblem(std::string_view what, const Error& cause, const std::string& signatureUrl) {
  std::string text = fmt::format("{}: {}", what, cause.message());
  if (errorIs(cause, ErrorKind::NotFound)) {
    text += fmt::format(
        "; there is no {}: sign the release with kaldo-release pack --sign <private key file> and upload the .sig "
        "files beside latest.json and the archive",
        redactUrl(signatureUrl));
  }
  return Error(text);
}

// The chunk index: what the manifest says of it, and every chunk's bytes in
// the archive inflating alone to its digest, the chunks of each file adding
// up to the file's digest, as an updater that fetches only chunks relies on.
Status verifyChunks(const std::string& manifestUrl, const UpdateManifest& manifest, platform::File& archive,
                    std::uint64_t archiveSize, CommandIo& io) {
  auto bytes = readChunkIndexBytes(manifestUrl, manifest, kManifestTimeout);
  if (!bytes) return fail(Error::wrap("the chunk index cannot be read", bytes.error()));
  auto index = delta::decodeChunkIndex(*bytes);
  if (!index) return fail(index.error());
  if (index->archiveSize != archiveSize) {
    return fail(fmt::format("the chunk index describes an archive of {} bytes, the archive has {}",
                            index->archiveSize, archiveSize));
  }
  // The updater takes no index of another archive than the manifest's.
  if (auto ours = checkIndexOfManifest(*index, manifest); !ours) return fail(indexOfAnotherArchive(ours.error()));
  // Counted for the closing line alone; no check depends on it.
  std::size_t chunks = 0;
  std::string buffer;
  for (const delta::IndexEntry& entry : index->entries) {
    // A folder has no content to compare. A file with no chunks is not skipped: its digest must
    // then be the one of empty input.
    if (entry.folder) continue;
    auto whole = crypto::Sha256::create();
    if (!whole) return fail(whole.error());
    for (const delta::IndexChunk& chunk : entry.chunks) {
      buffer.resize(chunk.compressedLength);
      std::size_t done = 0;
      // One read may bring fewer bytes than asked for, so the loop goes on until the chunk is full
      // or the archive ends. The buffer is then cut to what arrived, and a chunk that reaches past
      // the end goes to decodeChunk short, without leftover bytes of the chunk before it.
      while (done < buffer.size()) {
        auto got = archive.readAt(chunk.offset + done, buffer.data() + done, buffer.size() - done);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        done += *got;
      }
      buffer.resize(done);
      auto content = delta::decodeChunk(chunk, buffer);
      if (!content) return fail(Error::wrap(fmt::format("the chunk index: {}", goQuote(entry.path)), content.error()));
      if (auto fed = whole->update(*content); !fed) return fail(fed.error());
      ++chunks;
    }
    auto digest = whole->finish();
    if (!digest) return fail(digest.error());
    // Chunks can be right one by one and still be missing, doubled or out of order. The digest
    // over them in sequence catches that.
    if (std::memcmp(digest->data(), entry.sha256.data(), entry.sha256.size()) != 0) {
      return fail(fmt::format("the chunk index: the chunks of {} do not add up to its SHA-256", goQuote(entry.path)));
    }
  }
  io.out(fmt::format("kaldo-release: chunk index {}: {} chunks, each inflates alone to its digest\n",
                     redactUrl(resolveManifestRelativeURL(manifestUrl, manifest.ChunksURL)), chunks));
  return {};
}

// The release as a pinned updater would take it when `key` is given, else
// as any updater does (no signature read).
Expected<Verified> verify(const std::string& url, const std::string& key, CommandIo& io) {
  Verified v;
  v.url = url;
  // Read once: the signature is checked over the same bytes that are decoded below. A second read
  // could bring another manifest than the one that was signed.
  auto bytes = readManifestBytes(url, kManifestTimeout);
  if (!bytes) return fail(Error::wrap("the manifest cannot be read", bytes.error()));
  if (!key.empty()) {
    if (auto checked = checkManifestSignature(url, *bytes, key, signatureClient()); !checked) {
      return fail(signatureProblem("the manifest's signature does not hold", checked.error(), signatureURL(url)));
    }
    io.out(fmt::format("kaldo-release: signature verified: {}\n", redactUrl(signatureURL(url))));
  }
  auto manifest = decodeManifest(*bytes, url);
  if (!manifest) return fail(Error::wrap("the manifest is not one the updater reads", manifest.error()));
  v.manifest = std::move(*manifest);
  // Without a digest there is nothing to hold the archive to, so this ends before the download.
  if (v.manifest.SHA256.empty()) return fail("the manifest gives no sha256: the updater refuses to install it");

  v.downloadUrl = resolveDownloadURL(url, v.manifest);
  auto made = platform::createUniqueTempDirectory("kaldo_release_verify_");
  if (!made) return fail(Error::wrap("no folder for the download", made.error()));
  const std::string folder = *made;
  // Declared before the archive is opened, because locals are destroyed in reverse order: the
  // handle goes first, and Windows would not remove a file that is still held open. A folder that
  // cannot be removed does not change the verdict.
  const OnExit removeFolder([&] { (void)io.fs.removeTree(longPath(folder)); });
  const std::string archive = paths::join({folder, "archive.zip"});
  CommandLogger shown(io, true);
  if (auto downloaded = downloadToFile(v.downloadUrl, archive, v.manifest.SizeBytes, {}, shown); !downloaded) {
    return fail(
        Error::wrap(fmt::format("the archive {} cannot be downloaded", redactUrl(v.downloadUrl)), downloaded.error()));
  }

  // Measured, hashed and extracted through one handle, as the updater does.
  auto opened = io.fs.openReadDenyWrite(longPath(archive));
  if (!opened) return fail(opened.error());
  auto size = opened->size();
  if (!size) return fail(size.error());
  v.size = static_cast<std::int64_t>(*size);
  // 0 stands for a manifest that gives no size; the digest alone then decides.
  if (v.manifest.SizeBytes != 0 && v.manifest.SizeBytes != v.size) {
    return fail(fmt::format("the archive has {} bytes, the manifest says size_bytes {}", v.size, v.manifest.SizeBytes));
  }
  auto digestBytes = crypto::sha256FileDigest(*opened);
  if (!digestBytes) return fail(digestBytes.error());
  const std::string digest = crypto::lowerHex(*digestBytes);
  // Compared as text with lower-case hex, so the manifest's digest has to be in lower case by this
  // point.
  if (digest != v.manifest.SHA256) {
    return fail(fmt::format("the archive's SHA-256 is {}, the manifest says {}", digest, v.manifest.SHA256));
  }
  // A pinned updater's apply mode is handed the archive alone, and checks
  // the signature beside it.
  if (!key.empty()) {
    // Works from the digest just computed, so the archive is not read again. The signature is
    // looked for beside the resolved download URL, which may be on another server than the
    // manifest.
    if (auto signedArchive = checkArchiveSignature(v.downloadUrl, *digestBytes, key, signatureClient());
        !signedArchive) {
      return fail(
          signatureProblem("the archive's signature does not hold", signedArchive.error(), signatureURL(v.downloadUrl)));
    }
    io.out(fmt::format("kaldo-release: signature verified: {}\n", redactUrl(signatureURL(v.downloadUrl))));
  }
  CommandLogger quiet(io, false);
  // Inside the temporary folder, so the removal set up above takes the extracted files too.
  const std::string staging = paths::join({folder, "staging"});
  if (auto created = io.fs.createDirectories(longPath(staging), 0700); !created) return fail(created.error());
  if (auto extracted = unzip(*opened, staging, quiet, io.fs); !extracted) {
    return fail(Error::wrap("the archive does not extract", extracted.error()));
  }
  const EngineIo engine{io.fs, platform::systemClock()};
  if (auto valid = validateExtractedFiles(staging, quiet, engine); !valid) {
    return fail(Error::wrap("the updater would refuse the extracted release", valid.error()));
  }
  // Checked after the archive itself, whose faults every updater meets.
  if (!v.manifest.ChunksURL.empty() || !v.manifest.ChunksSHA256.empty() || v.manifest.ChunksSize != 0) {
    if (auto chunks = verifyChunks(url, v.manifest, *opened, static_cast<std::uint64_t>(v.size), io); !chunks) {
      return fail(chunks.error());
    }
  }
  return v;
}

// --key names the public key itself or a file that holds it.
Expected<std::string> publicKeyText(const std::string& key, CommandIo& io) {
  // Whatever does not name an existing file is taken for the key's own text, so a mistyped file
  // name goes on as a key and is not reported as a missing file.
  auto info = io.fs.stat(longPath(key));
  if (!info || info->isDirectory()) return key;
  auto text = platform::readSmallFile(io.fs, longPath(key), 64 * 1024);
  if (!text) return fail(Error::wrap(fmt::format("the key file {} cannot be read", key), text.error()));
  // An editor or a shell redirection leaves a line end after the key, which would otherwise become
  // part of it.
  return std::string(trimSpace(*text));
}

}  // namespace

std::string verifyUsage() {
  return "usage: kaldo-release verify <manifest path or URL> [--key <public key or file>]\n"
         "\n"
         "Checks a published release as the updater finds it: the archive that the manifest's download_url\n"
         "leads to against its size_bytes and sha256, and that the archive extracts to a release the updater\n"
         "installs. With --key, as an updater that pins that key: also the manifest's signature (<manifest>.sig)\n"
         "and the archive's (<archive>.sig). The manifest is a local path, or an http://, https:// or file:// URL.\n"
         "\n"
         "  --key <public key>   the public key, as kaldo-release keygen or pubkey printed it, or a file that\n"
         "                       holds it\n";
}

Expected<std::string> fileUrlOfPath(const std::string& path) {
  auto absolute = platform::absolutePath(path);
  if (!absolute) return fail(absolute.error());
  std::string url = "file://";
  if (!absolute->starts_with("/")) url += '/';  // C:\x -> file:///C:/x
  for (char c : *absolute) {
    switch (c) {
      case '\\':
        url += '/';
        break;
      case '%':
        url += "%25";
        break;
      case '#':
        url += "%23";
        break;
      case '?':
        url += "%3F";
        break;
      default:
        url += c;
    }
  }
  return url;
}

std::string indexOfAnotherArchive(const Error& cause) {
  return fmt::format(
      "{}: an updater would download the whole archive; publish the chunk index that pack wrote with this archive",
      cause.message());
}

Expected<std::string> urlOfArgument(const std::string& pathOrUrl) {
  // A drive letter has a colon but no "://", so C:\site\latest.json counts as a path.
  if (pathOrUrl.find("://") != std::string::npos) return pathOrUrl;
  return fileUrlOfPath(pathOrUrl);
}

int runVerify(const std::vector<std::string>& args, CommandIo& io) {
  // The manifest comes first or after the options.
  std::optional<std::string> manifest;
  std::vector<std::string> options = args;
  // Taken out before the options are parsed. "latest.json --key k" leaves only the option to the
  // parser and allows no further argument; "--key k latest.json" leaves everything to it and
  // allows one, which is picked up below.
  if (!args.empty() && !args.front().starts_with("-")) {
    manifest = args.front();
    options.erase(options.begin());
  }
  std::string key;
  FlagSet flags("kaldo-release verify");
  flags.addString("key", &key, "", "the public key");
  // A value means that the run is over, after help or a usage error, and is its exit status.
  if (auto done = parseCommandOptions(flags, options, "verify", {}, manifest ? 0 : 1, verifyUsage(), io)) {
    return *done;
  }
  if (!manifest && !flags.remaining().empty()) manifest = flags.remaining().front();
  if (!manifest || manifest->empty()) return usageError(io, "verify needs a manifest path or URL", verifyUsage());
  // An empty key means "read no signature" to verify. A script whose key variable is unset would
  // pass --key with nothing and get a success that checked no signature, so this is refused as a
  // usage error.
  if (flags.isSet("key") && key.empty()) return usageError(io, "--key names no key", verifyUsage());
  if (!key.empty()) {
    auto text = publicKeyText(key, io);
    if (!text) return commandFailed(io, text.error().message());
    key = std::move(*text);
  }

  auto url = urlOfArgument(*manifest);
  if (!url) return commandFailed(io, url.error().message());
  auto verified = verify(*url, key, io);
  if (!verified) return commandFailed(io, verified.error().message());
  io.out(fmt::format("kaldo-release: archive {}: {} bytes, sha256 {}, extracts to a release the updater installs\n",
                     redactUrl(verified->downloadUrl), verified->size, verified->manifest.SHA256));
  // Said outright, so that a success without a key is not mistaken for a checked signature.
  if (key.empty()) {
    io.out("kaldo-release: no signature checked (--key checks the manifest's and the archive's, as an updater that "
           "pins the key does)\n");
  }
  io.out(
      fmt::format("kaldo-release: verified version {} at {}\n", verified->manifest.Version, redactUrl(verified->url)));
  return 0;
}

}  // namespace updater::release
