#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"

namespace updater {

// The platform this updater is built for, as manifests name it: both builds
// make the same 64-bit Windows program.
inline constexpr std::string_view kBuildPlatform = "win64";

// The update manifest of a release, as the update server publishes it.
struct UpdateManifest {
  std::string Version;       // required
  std::string DownloadURL;   // required; absolute, or relative to the manifest's URL
  std::string SHA256;        // hexadecimal, trimmed and lower-cased; may be empty
  std::int64_t SizeBytes = 0;
  std::string ReleaseNotes;  // the rest is read but not used
  std::string MinVersion;
  std::string Channel;
  std::string Platform;
  // The chunk index of the archive, for an update that fetches only what
  // the installation lacks; all empty when the release has none.
  std::string ChunksURL;     // absolute, or relative to the manifest's URL as DownloadURL is
  std::string ChunksSHA256;  // hexadecimal, trimmed and lower-cased
  std::int64_t ChunksSize = 0;
};

// Reads the manifest from a "file://" URL or over HTTP(S) within `timeout`
// (the whole exchange), decodes and normalises it, and refuses one without
// version or download URL. Errors are the user's messages.
Expected<UpdateManifest> fetchManifest(const std::string& url, std::chrono::milliseconds timeout);
// The same with the network client's other settings given (tests trust a
// test certificate authority through them); `timeout` replaces their total.
// With a release key (the vendor's public key, see platform/signature.h),
// the manifest's signature is checked over its exact bytes before anything
// of it is decoded (checkManifestSignature).
Expected<UpdateManifest> fetchManifest(const std::string& url, std::chrono::milliseconds timeout,
                                       net::HttpClientSettings settings, std::string_view releaseKey = {});

// The manifest's bytes as fetchManifest reads them, before anything of them
// is checked or decoded (the publishing tool checks them step by step).
Expected<std::string> readManifestBytes(const std::string& url, std::chrono::milliseconds timeout,
                                        net::HttpClientSettings settings = {});

// The chunk index that `manifest` names, read by the manifest's rules and
// client from its chunks_url (resolved against `manifestURL`): refused
// beyond its chunks_size or the index's limit, and unless its SHA-256 is
// chunks_sha256, before a byte of it is parsed. A manifest without the
// three fields names no index: that is an error too.
Expected<std::string> readChunkIndexBytes(const std::string& manifestURL, const UpdateManifest& manifest,
                                          std::chrono::milliseconds timeout, net::HttpClientSettings settings = {});

// The most bytes of a manifest; a longer one is refused, over the network
// and from a file, before it fills the memory.
inline constexpr std::size_t kManifestLimit = 1024 * 1024;
// The most bytes of a signature file (a DER P-256 signature has 72 at most).
inline constexpr std::size_t kSignatureLimit = 4096;
// The whole exchange of a signature's read when the settings handed in give
// no total limit: the manifest's own, which a few bytes never need more of.
inline constexpr std::chrono::seconds kSignatureTimeout{15};

// Reads the signature at signatureURL(url) by the manifest's rules and client
// and verifies it over `content`, the manifest's bytes as read, with
// `releaseKey`, within the settings' total limit, else kSignatureTimeout.
// Any failure, a missing or unreadable signature included, is
// "не удалось проверить подпись обновления (<url>): <cause>".
Status checkManifestSignature(const std::string& url, std::string_view content, std::string_view releaseKey,
                              const net::HttpClientSettings& settings);
// The same for an archive, given by its SHA-256 digest (32 bytes): the
// signature that kaldo-release pack --sign writes beside it.
Status checkArchiveSignature(const std::string& url, std::string_view sha256Digest, std::string_view releaseKey,
                             const net::HttpClientSettings& settings);
// Where a manifest's signature lies: ".sig" appended to the URL's path,
// before any query or fragment.
std::string signatureURL(std::string_view manifestURL);

// Decodes and normalises the manifest's bytes, read from `url` (named in
// the errors), and refuses one without version or download URL.
Expected<UpdateManifest> decodeManifest(std::string_view content, const std::string& url);

// The local path of a "file://" URL: its decoded path, less the "/" before
// a drive letter, with backslashes; host, query and fragment play no part.
Expected<std::string> filePathFromFileURL(std::string_view url);

// The archive's URL: download_url itself when it is absolute (http://,
// https://, file://), else joined to the manifest URL's base (what precedes
// its last "/releases/", or else its folder).
std::string resolveDownloadURL(std::string_view manifestURL, const UpdateManifest& manifest);
// The same rule for another URL of the manifest (chunks_url).
std::string resolveManifestRelativeURL(std::string_view manifestURL, std::string_view target);

}  // namespace updater
