#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "engine/io.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "support/fake_clock.h"
#include "support/faulty_file_system.h"
#include "support/recording_logger.h"
#include "support/sandbox.h"
#include "support/tree.h"

// What the engine's tests share: a sandbox for real files, a file system
// that fails on demand, a clock that records pauses instead of sleeping and
// a logger that keeps its lines.
namespace updater::engine_test {

using namespace std::chrono_literals;
using testing::FsOp;

using testing::makeTree;
using testing::native;
using testing::readTree;
using testing::sorted;
using testing::Tree;

inline bool exists(const std::string& path) { return platform::pathExists(path); }

class EngineTest : public ::testing::Test {
 protected:
  testing::Sandbox box;
  testing::FaultyFileSystem fs;
  testing::FakeClock clock;
  testing::RecordingLogger log;
  EngineIo io{fs, clock};
};

}  // namespace updater::engine_test
