#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "release/command_io.h"

namespace updater::release {

// kaldo-release verify <manifest path or URL> --key <public key>: checks a
// published release as the updater will find it: the manifest's signature
// (<manifest>.sig) with the key, then its archive, fetched from where the
// manifest's download_url leads, against the manifest's size and digest,
// and last that the archive extracts and holds a release the updater takes.
// Returns the exit status.
int runVerify(const std::vector<std::string>& args, CommandIo& io);

std::string verifyUsage();

// The file:// URL of a local path, made absolute, as the updater reads one
// ("%", "#" and "?" escaped).
Expected<std::string> fileUrlOfPath(const std::string& path);
// A URL as it is, a local path as its file:// URL.
Expected<std::string> urlOfArgument(const std::string& pathOrUrl);

// The refusal of a chunk index that describes another archive than the
// manifest's (checkIndexOfManifest), with what the vendor does about it.
std::string indexOfAnotherArchive(const Error& cause);

}  // namespace updater::release
