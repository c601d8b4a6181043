#include "bootstrap/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "base/paths.h"
#include "base/text.h"
#include "base/url.h"
#include "bootstrap/json_record.h"
#include "crypto/sha256.h"
#include "delta/chunk_index.h"
#include "crypto/signature.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/long_path.h"
#include "platform/unicode.h"

namespace updater {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kReadPiece = 64 * 1024;

// What is read, in the words of its messages: the manifest, or its signature.
struct Document {
  std::string_view localMissing;  // with the local path and the cause
  std::string_view readFailed;    // with the cause
  std::string_view noun;          // of the message of a document that is too long
  // The greatest length accepted, in bytes; a document of exactly this length passes.
  std::size_t limit;
};

const Document kManifest{"локальный манифест не найден", "чтение ответа манифеста", "манифест", kManifestLimit};
const Document kSignature{"локальный файл подписи не найден", "чтение подписи", "подпись", kSignatureLimit};

Error tooLong(const Document& doc, std::string_view url) {
  return Error(fmt::format("{} по адресу {} длиннее {} байт — отказ от чтения", doc.noun, redactUrl(url), doc.limit));
}

// The file, read up to one byte beyond the limit: a longer one is refused
// before it fills the memory.
Expected<std::string> readLocal(const std::string& url, const Document& doc) {
  auto path = filePathFromFileURL(url);
  if (!path) return fail(Error::wrap("разбор file:// пути манифеста", path.error()));
  const auto missing = [&](const Error& cause) {
    return Error::wrap(fmt::format("{} ({})", doc.localMissing, *path), cause);
  };
  auto file = platform::systemFileSystem().openRead(longPath(*path));
  if (!file) return fail(missing(file.error()));
  std::string content;
  std::string piece(kReadPiece, '\0');
  for (;;) {
    auto got = file->read(piece.data(), piece.size());
    if (!got) return fail(missing(got.error()));
    if (*got == 0) break;
    content.append(piece, 0, *got);
    // Tested after each piece, so the content exceeds the limit by at most one piece of 64 KiB
    // before it is refused.
    if (content.size() > doc.limit) return fail(tooLong(doc, url));
  }
  return content;
}

Expected<std::string> readRemote(const std::string& url, net::HttpClientSettings settings, const Document& doc) {
  if (auto parsed = parseUrl(url); !parsed) return fail(Error::wrap("building manifest request", parsed.error()));
  // Messages show this form of the address; the request itself uses the full one.
  const std::string shown = redactUrl(url);
  auto client = net::createHttpClient(settings);
  if (!client) return fail(Error::wrap(fmt::format("сервер обновлений недоступен ({})", shown), client.error()));

  // Set once a response head arrives, which separates a server that could not be reached from a
  // transfer that broke off later.
  bool answered = false;
  // The reason a callback gave for stopping the exchange. It is looked at before the exchange's
  // own result, so the user gets this message and not the client's.
  std::optional<Error> refused;
  std::string body;
  auto exchanged = (*client)->get(
      url,
      [&](const net::HttpHead& head) -> Status {
        answered = true;
        if (head.status != 200) {
          // A 404 is a missing object, as a missing local file is.
          refused = Error(
              fmt::format("сервер обновлений вернул ошибку {} {} для {} (бакет приватный или объект отсутствует?)",
                          head.status, net::httpStatusText(head.status), shown),
              head.status == 404 ? ErrorKind::NotFound : ErrorKind::Other);
          return fail(*refused);
        }
        // A declared length above the limit is refused before the body is read. An answer that
        // declares less than it sends is caught piece by piece below.
        if (head.contentLength > static_cast<std::int64_t>(doc.limit)) {
          refused = tooLong(doc, url);
          return fail(*refused);
        }
        return {};
      },
      [&](std::string_view piece) -> Status {
        // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 100
        // and 90 bytes held, a piece of 10 is taken and one of 11 refused.
        if (piece.size() > doc.limit - body.size()) {
          refused = tooLong(doc, url);
          return fail(*refused);
        }
        body.append(piece);
        return {};
      });
  if (refused) return fail(*refused);
  if (!exchanged) {
    if (!answered) return fail(Error::wrap(fmt::format("сервер обновлений недоступен ({})", shown), exchanged.error()));
    return fail(Error::wrap(doc.readFailed, exchanged.error()));
  }
  return body;
}

Expected<std::string> readDocument(const std::string& url, const net::HttpClientSettings& settings,
                                   const Document& doc) {
  // The prefix is matched in lower case only; an address in any other spelling goes to the HTTP
  // path.
  return url.starts_with("file://") ? readLocal(url, doc) : readRemote(url, settings, doc);
}

}  // namespace

Expected<UpdateManifest> fetchManifest(const std::string& url, std::chrono::milliseconds timeout) {
  // The empty key means that this overload checks no signature.
  return fetchManifest(url, timeout, {}, {});
}

Expected<std::string> readManifestBytes(const std::string& url, std::chrono::milliseconds timeout,
                                        net::HttpClientSettings settings) {
  // Replaces whatever total timeout the settings held; they are a copy, so the caller's stay as
  // they were.
  settings.totalTimeout = timeout;
  return readDocument(url, settings, kManifest);
}

Expected<std::string> readChunkIndexBytes(const std::string& manifestURL, const UpdateManifest& manifest,
                                          std::chrono::milliseconds timeout, net::HttpClientSettings settings) {
  if (manifest.ChunksURL.empty() || manifest.ChunksSHA256.empty() || manifest.ChunksSize <= 0) {
    return fail(Error("the manifest names no chunk index (chunks_url, chunks_sha256, chunks_size)"));
  }
  // The test above has ruled out negative sizes, which this cast would turn into huge ones. The
  // cap comes before the size is used as a read limit, so a manifest cannot ask for an index of
  // arbitrary length.
  if (static_cast<std::uint64_t>(manifest.ChunksSize) > delta::kIndexFileLimit) {
    return fail(Error(fmt::format("the chunk index has {} bytes by the manifest, more than {}", manifest.ChunksSize,
                                  delta::kIndexFileLimit)));
  }
  const std::string url = resolveManifestRelativeURL(manifestURL, manifest.ChunksURL);
  // The manifest's size serves as the read limit, so a longer index is stopped while it is being
  // read.
  const Document index{"локальный индекс частей не найден", "чтение индекса частей", "индекс частей",
                       static_cast<std::size_t>(manifest.ChunksSize)};
  settings.totalTimeout = timeout;
  auto bytes = readDocument(url, settings, index);
  if (!bytes) return fail(bytes.error());
  // Catches the shorter index, since the limit has already refused a longer one.
  if (bytes->size() != static_cast<std::size_t>(manifest.ChunksSize)) {
    return fail(Error(fmt::format("the chunk index {} has {} bytes, the manifest says {}", redactUrl(url),
                                  bytes->size(), manifest.ChunksSize)));
  }
  auto hash = crypto::Sha256::create();
  if (!hash) return fail(hash.error());
  if (auto fed = hash->update(*bytes); !fed) return fail(fed.error());
  auto digest = hash->finishHex();
  if (!digest) return fail(digest.error());
  // Compared letter for letter; decodeManifest has put the manifest's digest in lower case.
  if (*digest != manifest.ChunksSHA256) {
    return fail(Error(fmt::format("the chunk index {} has the SHA-256 {}, the manifest says {}", redactUrl(url),
                                  *digest, manifest.ChunksSHA256)));
  }
  return bytes;
}

Expected<UpdateManifest> fetchManifest(const std::string& url, std::chrono::milliseconds timeout,
                                       net::HttpClientSettings settings, std::string_view releaseKey) {
  settings.totalTimeout = timeout;
  auto content = readDocument(url, settings, kManifest);
  if (!content) return fail(content.error());
  // With a key pinned, nothing of the manifest is read before its bytes are
  // known to be the vendor's.
  if (!releaseKey.empty()) {
    // The settings carry `timeout` by now, so it bounds the signature request as well as the
    // manifest's.
    if (auto signedByVendor = checkManifestSignature(url, *content, releaseKey, settings); !signedByVendor) {
      return fail(signedByVendor.error());
    }
  }
  return decodeManifest(*content, url);
}

namespace {

// The signature at signatureURL(url), checked by `verify`.
Status checkSignatureOf(const std::string& url, const net::HttpClientSettings& settings,
                        const std::function<Status(std::string_view signature)>& verify) {
  const auto refused = [&](const Error& cause) {
    return Error::wrap(fmt::format("не удалось проверить подпись обновления ({})", redactUrl(url)), cause);
  };
  // A server that never ends the answer must not hold the check for good.
  net::HttpClientSettings bounded = settings;
  // Applies only when the caller set no positive total timeout; a positive one is kept, even if it
  // is longer.
  if (bounded.totalTimeout.count() <= 0) bounded.totalTimeout = kSignatureTimeout;
  auto signature = readDocument(signatureURL(url), bounded, kSignature);
  if (!signature) return fail(refused(signature.error()));
  if (auto verified = verify(*signature); !verified) return fail(refused(verified.error()));
  return {};
}

}  // namespace

// `content` must be the bytes as fetched, a leading byte-order mark included: decodeManifest drops
// the mark from its own view only, after this check.
Status checkManifestSignature(const std::string& url, std::string_view content, std::string_view releaseKey,
                              const net::HttpClientSettings& settings) {
  return checkSignatureOf(url, settings, [&](std::string_view signature) {
    return crypto::verifySignature(releaseKey, content, signature);
  });
}

// Works from the archive's digest, so the archive itself need not be read again or held in memory.
// The signature is looked for beside `url`, as for a manifest.
Status checkArchiveSignature(const std::string& url, std::string_view sha256Digest, std::string_view releaseKey,
                             const net::HttpClientSettings& settings) {
  return checkSignatureOf(url, settings, [&](std::string_view signature) {
    return crypto::verifyDigestSignature(releaseKey, sha256Digest, signature);
  });
}

// Puts ".sig" after the path and ahead of any query or fragment: "latest.json?v=2" becomes
// "latest.json.sig?v=2". Without either, the search finds nothing and the minimum makes `end` the
// full length.
std::string signatureURL(std::string_view manifestURL) {
  const std::size_t end = std::min(manifestURL.find_first_of("?#"), manifestURL.size());
  std::string_view before = manifestURL.substr(0, end);
  // Without a path ("http://host:8765?x=1"), ".sig" would join the host or
  // the port: the path is then "/", as the request for the manifest has it.
  std::string_view slash;
  // The search for a path starts three characters on, behind "://", whose own slashes would
  // otherwise count as one.
  if (const std::size_t authority = before.find("://"); authority != std::string_view::npos &&
                                                        before.find('/', authority + 3) == std::string_view::npos) {
    slash = "/";
  }
  return fmt::format("{}{}.sig{}", before, slash, manifestURL.substr(end));
}

Expected<UpdateManifest> decodeManifest(std::string_view content, const std::string& url) {
  std::string_view text = content;
  // Editors on Windows like to save one; only at the very start is it ours to drop.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

  UpdateManifest m;
  // Keys outside this list are ignored, and a listed key that is absent leaves its member as
  // constructed.
  auto decoded = decodeJsonRecord(text, {{"version", &m.Version},
                                         {"download_url", &m.DownloadURL},
                                         {"sha256", &m.SHA256},
                                         {"size_bytes", &m.SizeBytes},
                                         {"release_notes", &m.ReleaseNotes},
                                         {"min_version", &m.MinVersion},
                                         {"channel", &m.Channel},
                                         {"platform", &m.Platform},
                                         {"chunks_url", &m.ChunksURL},
                                         {"chunks_sha256", &m.ChunksSHA256},
                                         {"chunks_size", &m.ChunksSize}});
  if (!decoded) {
    return fail(
        Error::wrap(fmt::format("манифест повреждён (невалидный JSON) по адресу {}", redactUrl(url)), decoded.error()));
  }
  // Trimmed before the test for emptiness, so a version or address of blanks counts as missing.
  // The digests are lowered too, because they are later compared letter for letter.
  m.Version = std::string(trimSpace(m.Version));
  m.DownloadURL = std::string(trimSpace(m.DownloadURL));
  m.SHA256 = platform::toLower(trimSpace(m.SHA256));
  m.ChunksURL = std::string(trimSpace(m.ChunksURL));
  m.ChunksSHA256 = platform::toLower(trimSpace(m.ChunksSHA256));
  // Only these two are required. A manifest without a digest or chunk fields still decodes;
  // checkIndexOfManifest and readChunkIndexBytes refuse it when they need them.
  if (m.Version.empty() || m.DownloadURL.empty()) {
    return fail(fmt::format("манифест по адресу {} не содержит version/download_url", redactUrl(url)));
  }
  return m;
}

Expected<std::string> filePathFromFileURL(std::string_view url) {
  auto parsed = parseUrl(url);
  if (!parsed) return fail(parsed.error());
  std::string path = parsed->path;
  // A drive path comes out of the URL with a leading slash: "/C:/updates/latest.json" becomes
  // "C:/updates/latest.json". Paths without a colon in third place keep theirs.
  if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  // The native separator: backslashes on Windows; on Linux the path stays as it is.
  for (char& c : path) {
    if (c == '/') c = paths::kSeparator;
  }
  return path;
}

std::string resolveDownloadURL(std::string_view manifestURL, const UpdateManifest& manifest) {
  return resolveManifestRelativeURL(manifestURL, manifest.DownloadURL);
}

std::string resolveManifestRelativeURL(std::string_view manifestURL, std::string_view target) {
  // An absolute address is returned unchanged, so it may lead to another host than the manifest's.
  if (target.starts_with("http://") || target.starts_with("https://") || target.starts_with("file://")) {
    return std::string(target);
  }
  std::string_view base = manifestURL;
  // The last "/releases/" marks the root: "root/releases/stable/latest.json" with the target
  // "releases/2.0/app.zip" gives "root/releases/2.0/app.zip". Without that folder the target is
  // taken beside the manifest: "root/latest.json" with "app.zip" gives "root/app.zip".
  if (const auto releases = base.rfind("/releases/"); releases != std::string_view::npos) {
    base = base.substr(0, releases);
  } else if (const auto slash = base.rfind('/'); slash != std::string_view::npos) {
    base = base.substr(0, slash);
  }
  // One slash is dropped from the end of the base and one from the start of the target, as the
  // join below adds its own.
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view relative = target;
  if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return fmt::format("{}/{}", base, relative);
}

}  // namespace updater
