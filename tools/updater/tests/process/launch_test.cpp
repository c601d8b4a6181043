#include "bootstrap/launch.h"

#include <gtest/gtest.h>

#include "support/recording_logger.h"
#include "support/sandbox.h"

namespace updater {
namespace {

TEST(Launch, MissingProgramIsTheStartErrorWithoutALine) {
  testing::Sandbox box;
  testing::RecordingLogger log;
  auto started = launchExe(box.path({"KALDO.exe"}), box.root(), log);
  ASSERT_FALSE(started);
  EXPECT_TRUE(errorIs(started.error(), ErrorKind::NotFound)) << started.error().message();
  EXPECT_TRUE(log.messages.empty());
}

}  // namespace
}  // namespace updater
