#pragma once

#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "engine/io.h"

namespace updater {

// Makes sure the install directory exists (with its parents) and that a
// file can be created and deleted in it, with a probe file ".update_probe"
// that is removed again. Runs before anything touches the install directory.
Status preflightInstall(const std::string& installDirectory, Logger& logger, const EngineIo& io = {});

// Refuses a staged release whose KALDO.exe is missing or below 1 MB, or
// whose Updater.exe, when present, is below 0.5 MB. Only the top level of
// the staging directory is looked at; nothing is changed.
Status validateExtractedFiles(const std::string& stagingDirectory, Logger& logger, const EngineIo& io = {});

}  // namespace updater
