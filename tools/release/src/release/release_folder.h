#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_system.h"
#include "zip/zip_writer.h"

// A release folder as kaldo-release pack takes it: what the updater would
// refuse to install is refused here, before anything is written.
namespace updater::release {

struct ReleaseFolder {
  // Every folder and file, for the archive.
  std::vector<ZipInput> inputs;
  // Service folders and files ("_app_data/", "logs/app.log"), outermost
  // only: the updater's backup never holds them, so a rollback cannot bring
  // back what they replace.
  std::vector<std::string> serviceEntries;
  // Whether Updater.exe is at its top level.
  bool hasUpdater = false;
};

// Lists the release folder at `folder` (absolute) and refuses, with a
// one-line reason: a folder that is missing, unreadable or a link; the
// updater's record of an installed release (".kaldo-release") at its top,
// of any kind and in any letter case; a KALDO.exe that is missing at the
// top level or below the updater's minimum, an Updater.exe below its
// minimum; symbolic links and junctions
// anywhere; names that the updater's extraction refuses, that Windows
// cannot hold, that hold a backslash (a folder separator to the updater)
// or that are not UTF-8; two names that differ only in letter case.
Expected<ReleaseFolder> examineReleaseFolder(const std::string& folder, platform::FileSystem& fs);

// Refuses a version that is empty or that would make the archive's name
// KALDO-<version>.zip unsafe: anything but ASCII letters, digits, ".", "-",
// "_" and "+".
Status checkVersion(std::string_view version);

}  // namespace updater::release
