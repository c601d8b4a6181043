// Bootstrap mode in the test process over an installation, with a release
// whose manifest names a chunk index: local files, the ranges read from a
// file:// archive. These take the machine-wide lock like the real runs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/paths.h"
#include "bootstrap/bootstrap.h"
#include "bootstrap/console.h"
#include "delta/chunk_index.h"
#include "delta/chunked_archive.h"
#include "platform/file.h"
#include "support/mode_fixture.h"
#include "support/recording_logger.h"
#include "support/release_support.h"
#include "support/scoped_env.h"
#include "support/zip_builder.h"
#include "zip/zip_writer.h"

namespace updater {
namespace {

using modes_test::ReleaseFile;
using testing::sha256Hex;

// Releases 1.0 and 1.1 differ in a noise file (bytes replaced in its
// middle) and in their readme, and their archives have the same size.
std::vector<ReleaseFile> release(const std::string& version) {
  std::string data = testing::noiseBytes(300000, 1);
  if (version != "1.0") data.replace(150000, 100, testing::noiseBytes(100, 2));
  return {{"KALDO.exe", testing::fakeAppImage(modes_test::kMiB + 100, "kaldo")},
          {"readme.txt", "KALDO " + version + "\n"},
          {"data/units.bin", data}};
}

class DeltaFlow : public ::testing::Test {
 protected:
  testing::Sandbox box;
  const std::string temp = box.mkdir({"temp"});
  const std::string appdata = box.mkdir({"appdata"});
  const std::string server = box.mkdir({"server"});
  const std::string install = box.path({"install"});
  testing::ScopedEnv env{{{"TMPDIR", temp}, {"TEMP", temp}, {"TMP", temp}, {"APPDATA", appdata}}};
  testing::RecordingLogger log;
  ConsoleCapture console;

  // The release's archive and chunk index, as pack writes them, in the
  // server's folder; returns the archive's bytes.
  std::string publish(const std::string& version) {
    const std::string folder = box.path({"release-" + version});
    testing::makeTree(folder, testing::releaseTree(release(version)));
    auto inputs = listZipInputs(folder);
    EXPECT_TRUE(inputs) << inputs.error().message();
    const std::string archive = paths::join({server, "KALDO-" + version + ".zip"});
    auto index = delta::writeChunkedArchive(archive, *inputs, delta::defaultChunkSizes());
    EXPECT_TRUE(index) << index.error().message();
    testing::writeText(paths::join({server, "KALDO-" + version + ".chunks"}), delta::encodeChunkIndex(*index));
    return testing::readText(archive);
  }

  // Release 1.1's manifest, with the chunk fields of the index `chunks`.
  std::string manifest11(const std::string& archive, const std::string& chunks) {
    const std::string index = testing::readText(paths::join({server, chunks}));
    const std::string path = paths::join({server, "latest.json"});
    testing::writeText(path, fmt::format(R"({{"version":"1.1","download_url":"KALDO-1.1.zip","sha256":"{}",)"
                                         R"("size_bytes":{},"chunks_url":"{}","chunks_sha256":"{}","chunks_size":{}}})",
                                         sha256Hex(archive), archive.size(), chunks, sha256Hex(index), index.size()));
    return testing::fileUrl(path);
  }
};

// An index is taken only for the archive whose digest the manifest gives.
// Release 1.0's index under 1.1's manifest, over an installation of 1.0,
// would plan nothing to download and stage 1.0's files under 1.1's name: it
// is refused before the plan, the fallback's line names why, and the whole
// archive installs exactly 1.1. The release's own index takes the delta
// path, with the same result.
TEST_F(DeltaFlow, AnIndexOfAnotherArchiveFallsBackToTheWholeArchive) {
  const std::string archive10 = publish("1.0");
  const std::string archive11 = publish("1.1");
  ASSERT_EQ(archive10.size(), archive11.size()) << "the size alone must not tell the archives apart";
  const struct {
    const char* name;
    const char* chunks;
    std::string fallback;  // the cause on the fallback's line; empty: none
  } cases[] = {
      {"the release's own index", "KALDO-1.1.chunks", ""},
      {"release 1.0's index", "KALDO-1.0.chunks",
       fmt::format("Delta update not possible: the chunk index describes another archive: its SHA-256 is {}, the "
                   "manifest's {} — downloading the whole archive",
                   sha256Hex(archive10), sha256Hex(archive11))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::removeTree(install));
    testing::makeTree(install, testing::releaseTree(release("1.0")));
    log.messages.clear();
    const std::string url = manifest11(archive11, c.chunks);

    auto done = runBootstrap({install, url, "stable", "win64", true}, log, {});

    ASSERT_TRUE(done) << done.error().message();
    modes_test::expectSameTree(
        modes_test::withoutSuffixes(testing::withoutReleaseRecord(testing::readTree(install)), {".old"}),
        testing::releaseTree(release("1.1")));
    testing::expectReleaseRecord(install, "1.1", sha256Hex(archive11));
    const auto fallback = testing::linesStartingWith(log.messages, "Delta update not possible: ");
    const auto planned = testing::linesStartingWith(log.messages, "Delta plan: ");
    const auto complete = testing::linesStartingWith(log.messages, "Download complete: ");
    if (c.fallback.empty()) {
      EXPECT_TRUE(fallback.empty()) << fallback[0];
      EXPECT_EQ(planned.size(), 1u);
      EXPECT_TRUE(complete.empty());
    } else {
      EXPECT_EQ(fallback, std::vector<std::string>{c.fallback});
      // Refused before anything was planned or fetched by range.
      EXPECT_TRUE(planned.empty()) << planned[0];
      EXPECT_EQ(complete.size(), 1u);
      testing::expectInOrder(log.messages, {c.fallback, "SHA-256 verified: " + sha256Hex(archive11)});
    }
  }
}

}  // namespace
}  // namespace updater
