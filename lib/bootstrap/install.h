#pragma once

#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "bootstrap/release_record.h"
#include "engine/io.h"
#include "platform/file_system.h"

namespace updater {

// Installs a downloaded, verified archive into the install directory under
// the single-instance lock: every running KALDO.exe ended, a backup first
// when there is an installation already (decided once the lock is held, and
// a rollback from it when the copy fails), extraction into a fresh staging
// directory, validation, the copy, the release record (`record`, see
// release_record.h) once every file is in place, and the application
// started unless `startApplication` is false. `installDir` is the folder
// itself, links resolved. `archive` is the handle its digest was read
// through, which the caller keeps open: the extraction reads it alone,
// never the archive's path. Never ends the process: every failure comes
// back as the user's message, with the staging directory removed and the
// lock released.
Status applyBootstrapPackage(const std::string& installDir, platform::File& archive, const ReleaseRecord& record,
                             bool startApplication, Logger& logger, const EngineIo& io = {});

// The same from a release already built and verified in `stagedTree` (the
// delta path's): no extraction, the rest as above. The caller removes the
// tree.
Status applyBootstrapTree(const std::string& installDir, const std::string& stagedTree, const ReleaseRecord& record,
                          bool startApplication, Logger& logger, const EngineIo& io = {});

}  // namespace updater
