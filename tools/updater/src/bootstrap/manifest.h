#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http_client.h"

namespace updater {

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
};

// Reads the manifest from a "file://" URL or over HTTP(S) within `timeout`
// (the whole exchange), decodes and normalises it, and refuses one without
// version or download URL. Errors are the user's messages.
Expected<UpdateManifest> fetchManifest(const std::string& url, std::chrono::milliseconds timeout);
// The same with the network client's other settings given (tests trust a
// test certificate authority through them); `timeout` replaces their total.
Expected<UpdateManifest> fetchManifest(const std::string& url, std::chrono::milliseconds timeout,
                                       platform::HttpClientSettings settings);

// The local path of a "file://" URL: its decoded path, less the "/" before
// a drive letter, with backslashes; host, query and fragment play no part.
Expected<std::string> filePathFromFileURL(std::string_view url);

// The archive's URL: download_url itself when it is absolute (http://,
// https://, file://), else joined to the manifest URL's base (what precedes
// its last "/releases/", or else its folder).
std::string resolveDownloadURL(std::string_view manifestURL, const UpdateManifest& manifest);

}  // namespace updater
