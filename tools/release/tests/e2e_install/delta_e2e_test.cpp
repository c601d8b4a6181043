// Updates by the built Updater.exe in bootstrap mode from an installation of
// release 1.0 to release 1.1, both packed by the built kaldo-release and
// served by the test server: only the chunks that 1.0 lacks are fetched,
// every way the delta can fail ends in the whole archive, a download cut
// short goes on where it stopped, and the result is always exactly 1.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "crypto/signature.h"
#include "delta/chunk_index.h"
#include "delta/plan.h"
#include "platform/file.h"
#include "support/log_lines.h"
#include "support/mode_fixture.h"
#include "support/release_runs.h"
#include "support/release_support.h"
#include "support/test_server.h"
#include "support/zip_builder.h"

namespace updater {
namespace {

using testing::ProcessResult;
using testing::Tree;

constexpr std::size_t kMiB = 1 << 20;

// Release 1.1: KALDO.exe and bin/big.dll changed in one place each (far
// apart, so the plan makes several requests), a file added. (An update
// removes no file, so a file that 1.1 lacks would stay from 1.0.)
Tree release11() {
  Tree tree;
  for (auto [name, content] : release_test::exampleRelease()) {
    if (name == "KALDO.exe") content.replace(kMiB / 2, 300, testing::noiseBytes(300, 11));
    if (name == "bin/big.dll") content.replace(2 * kMiB, 200, testing::noiseBytes(200, 12));
    tree.emplace_back(name, content);
  }
  tree.emplace_back("bin/new.dll", testing::noiseBytes(50000, 13));
  return testing::sorted(tree);
}

class DeltaUpdate : public ::testing::Test {
 protected:
  testing::Sandbox box;
  const std::string from10 = box.path({"release-1.0"});
  const std::string from11 = box.path({"release-1.1"});
  const std::string published10 = box.path({"published-1.0"});
  const std::string published11 = box.path({"published-1.1"});
  const std::string install = box.path({"install"});
  const std::string archive11 = paths::join({published11, "KALDO-1.1.zip"});
  const std::string chunks11 = paths::join({published11, "KALDO-1.1.chunks"});
  const std::string token = testing::uniqueToken();

  void SetUp() override {
    testing::makeTree(from10, release_test::exampleRelease());
    testing::makeTree(from11, release11());
    pack(from10, "1.0", published10, {});
    ASSERT_NO_FATAL_FAILURE(update(testing::fileUrl(paths::join({published10, "latest.json"}))));
    modes_test::expectSameTree(testing::withoutReleaseRecord(testing::readTree(install)),
                               release_test::exampleRelease());
  }

  void pack(const std::string& from, const std::string& version, const std::string& out,
            const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"pack", "--from", from, "--version", version, "--out", out};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessResult r = release_test::runRelease(box, args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Release 1.1 served over HTTP, the archive's URL with `query` (the test
  // server's faults) and the token.
  std::string publish11(const std::string& query = "") {
    const std::string archiveUrl = testing::fsUrl(archive11) + "?t=" + token + (query.empty() ? "" : "&" + query);
    pack(from11, "1.1", published11, {"--download-url", archiveUrl, "--chunks-url", testing::fsUrl(chunks11)});
    return testing::fsUrl(paths::join({published11, "latest.json"}));
  }

  ProcessResult update(const std::string& manifestUrl) {
    const ProcessResult r =
        testing::runUpdaterExe(box, {"--install-dir", install, "--manifest-url", manifestUrl, "--no-launch"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r;
  }

  // The plan of the update of the installation as it is now.
  delta::UpdatePlan plan() {
    auto index = delta::decodeChunkIndex(testing::readText(chunks11));
    EXPECT_TRUE(index) << index.error().message();
    auto p = delta::planUpdate(*index, install);
    EXPECT_TRUE(p) << p.error().message();
    return *p;
  }

  std::int64_t archiveSize() const { return static_cast<std::int64_t>(testing::readText(archive11).size()); }

  // The release's files, each replaced one's former content beside it under
  // its ".old" name as every update leaves it.
  void expectRelease11() const {
    modes_test::expectSameTree(
        modes_test::withoutSuffixes(testing::withoutReleaseRecord(testing::readTree(install)), {".old"}), release11());
  }
};

// Only the plan's ranges cross the wire, each asked with If-Range after the
// first, and the installation is exactly 1.1.
TEST_F(DeltaUpdate, FetchesOnlyTheChunksTheInstallationLacks) {
  const std::string url = publish11();
  const delta::UpdatePlan p = plan();
  ASSERT_GE(p.requests.size(), 2u);
  ASSERT_LT(p.bytesToDownload * 5, p.archiveSize);

  const ProcessResult r = update(url);
  expectRelease11();
  const auto requests = testing::serverLog(token);
  ASSERT_EQ(requests.size(), p.requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].reply, 206);
    const delta::ByteRange& range = p.requests[i];
    EXPECT_EQ(requests[i].header("Range"),
              std::vector<std::string>{"bytes=" + std::to_string(range.offset) + "-" +
                                       std::to_string(range.offset + range.length - 1)});
    EXPECT_EQ(requests[i].header("If-Range").size(), i == 0 ? 0u : 1u);
  }
  EXPECT_EQ(testing::bytesSent(requests), static_cast<std::int64_t>(p.bytesToDownload));

  const auto messages = testing::loggerMessages(r.out);
  EXPECT_FALSE(testing::linesStartingWith(messages, "Delta plan: files unchanged/changed/new ").empty()) << r.out;
  EXPECT_TRUE(testing::linesStartingWith(messages, "Delta update not possible").empty()) << r.out;
  EXPECT_NE(r.out.find("Скачаны только изменения: "), std::string::npos) << r.out;
}

// A file changed by hand is put right by the chunks it lacks.
TEST_F(DeltaUpdate, RepairsADamagedInstallation) {
  const std::string url = publish11();
  ASSERT_NO_FATAL_FAILURE(update(url));
  expectRelease11();
  std::string damaged = testing::readText(paths::join({install, "bin", "big.dll"}));
  damaged.replace(kMiB, 64, std::string(64, 'X'));
  testing::makeTree(install, {{"bin/big.dll", damaged}});

  const std::string again = testing::uniqueToken();
  const std::string repairUrl = testing::fsUrl(archive11) + "?t=" + again;
  pack(from11, "1.1", published11, {"--download-url", repairUrl, "--chunks-url", testing::fsUrl(chunks11)});
  const delta::UpdatePlan p = plan();
  EXPECT_EQ(p.filesChanged, 1u);
  ASSERT_NO_FATAL_FAILURE(update(testing::fsUrl(paths::join({published11, "latest.json"}))));
  expectRelease11();
  const std::int64_t sent = testing::bytesSent(testing::serverLog(again));
  EXPECT_EQ(sent, static_cast<std::int64_t>(p.bytesToDownload));
  EXPECT_LT(sent, archiveSize() / 10);
}

// Every failure of the delta path is logged with its cause and followed by
// the whole archive, which installs exactly 1.1.
TEST_F(DeltaUpdate, FallsBackToTheWholeArchive) {
  const delta::UpdatePlan before = [&] {
    publish11();
    return plan();
  }();
  const std::string corruptAt = std::to_string(before.requests.front().offset + 10);
  const struct {
    const char* name;
    std::string query;
    const char* cause;  // in the fallback's log line
  } cases[] = {
      {"a server that ignores ranges", "ranges=ignore", "200"},
      {"an archive that changed between requests", "revise_after=1", "200"},
      {"a range with its bytes damaged", "corrupt=" + corruptAt, "chunk"},
      {"a range with more bytes than asked", "extra=100", ""},
      {"a range without a length", "length=none", "Content-Length"},
      {"a Content-Range of another range", "content_range=bytes%200-9%2F" + std::to_string(before.archiveSize), ""},
      // The delta's three attempts are cut; the whole archive's first is not.
      {"every range cut short, attempts used up", "cut=10&cuts=3", "attempts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to 1.0.
    ASSERT_NO_FATAL_FAILURE(update(testing::fileUrl(paths::join({published10, "latest.json"}))));
    const ProcessResult r = update(publish11(c.query));
    expectRelease11();
    const auto fallback = testing::linesStartingWith(testing::loggerMessages(r.out), "Delta update not possible: ");
    ASSERT_EQ(fallback.size(), 1u) << r.out;
    EXPECT_NE(fallback[0].find(c.cause), std::string::npos) << fallback[0];
    EXPECT_NE(r.out.find("Download complete"), std::string::npos) << r.out;
  }
}

// A chunk index that is not the manifest's is refused before a range is
// asked for, and the whole archive follows: one damaged (its digest is not
// the manifest's), and release 1.0's index under a manifest that vouches
// for it (its archive is not the manifest's).
TEST_F(DeltaUpdate, AnIndexThatIsNotTheManifestsIsRefused) {
  const std::string index10 = testing::readText(paths::join({published10, "KALDO-1.0.chunks"}));
  const struct {
    const char* name;
    std::function<void()> tamper;
    const char* cause;
  } cases[] = {
      {"a damaged index",
       [&] {
         std::string index = testing::readText(chunks11);
         index[index.size() / 2] ^= 1;
         testing::makeTree(published11, {{"KALDO-1.1.chunks", index}});
       },
       "the chunk index cannot be read"},
      {"another release's index",
       [&] {
         const std::string manifestPath = paths::join({published11, "latest.json"});
         std::string manifest = testing::readText(manifestPath);
         const std::string index11 = testing::readText(chunks11);
         const auto replace = [&](const std::string& from, const std::string& to) {
           const std::size_t at = manifest.find(from);
           ASSERT_NE(at, std::string::npos) << from;
           manifest.replace(at, from.size(), to);
         };
         replace(testing::sha256Hex(index11), testing::sha256Hex(index10));
         replace("\"chunks_size\": " + std::to_string(index11.size()),
                 "\"chunks_size\": " + std::to_string(index10.size()));
         testing::makeTree(published11, {{"latest.json", manifest}, {"KALDO-1.1.chunks", index10}});
       },
       "the chunk index describes an archive of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(update(testing::fileUrl(paths::join({published10, "latest.json"}))));
    const std::string url = publish11();
    ASSERT_NO_FATAL_FAILURE(c.tamper());
    const std::size_t before = testing::serverLog(token).size();
    const ProcessResult r = update(url);
    expectRelease11();
    const auto fallback = testing::linesStartingWith(testing::loggerMessages(r.out), "Delta update not possible: ");
    ASSERT_EQ(fallback.size(), 1u) << r.out;
    EXPECT_NE(fallback[0].find(c.cause), std::string::npos) << fallback[0];
    // The archive was asked for once, whole.
    const auto requests = testing::serverLog(token);
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_TRUE(requests.back().header("Range").empty());
  }
}

// Release 2.0, whose archive has the size of 1.0's: bin/noise.dat, stored as
// it is, has bytes replaced in its middle.
Tree release20() {
  Tree tree;
  for (auto [name, content] : release_test::exampleRelease()) {
    if (name == "bin/noise.dat") content.replace(kMiB / 2, 100, release_test::noise(100, 20));
    tree.emplace_back(name, content);
  }
  return tree;
}

// A manifest of 2.0, signed under the release key, whose chunk fields name
// 1.0's index (a vendor's slip, or a server that mixes two releases): an
// updater that pins the key refuses the index, as it describes another
// archive than the manifest's, downloads the whole archive and installs
// exactly 2.0; verify and plan refuse the release and say why.
TEST_F(DeltaUpdate, AMixedManifestFallsBackAndInstallsExactly20) {
  const std::string keys = testing::besideTestProgram({"testdata", "signing"});
  const std::string from20 = box.path({"release-2.0"});
  const std::string published20 = box.path({"published-2.0"});
  const std::string archive20 = paths::join({published20, "KALDO-2.0.zip"});
  const std::string chunks10 = paths::join({published10, "KALDO-1.0.chunks"});
  const std::string chunks20 = paths::join({published20, "KALDO-2.0.chunks"});
  testing::makeTree(from20, release20());
  ASSERT_NO_FATAL_FAILURE(pack(from20, "2.0", published20,
                               {"--download-url", testing::fsUrl(archive20) + "?t=" + token, "--chunks-url",
                                testing::fsUrl(chunks20), "--sign", paths::join({keys, "key.pem"})}));
  const std::string archive10Bytes = testing::readText(paths::join({published10, "KALDO-1.0.zip"}));
  const std::string archive20Bytes = testing::readText(archive20);
  ASSERT_EQ(archive20Bytes.size(), archive10Bytes.size()) << "the size alone must not tell the archives apart";

  const std::string manifestPath = paths::join({published20, "latest.json"});
  std::string manifest = testing::readText(manifestPath);
  const std::string index10 = testing::readText(chunks10);
  const std::string index20 = testing::readText(chunks20);
  for (const auto& [from, to] : {std::pair{testing::fsUrl(chunks20), testing::fsUrl(chunks10)},
                                 std::pair{testing::sha256Hex(index20), testing::sha256Hex(index10)},
                                 std::pair{"\"chunks_size\": " + std::to_string(index20.size()),
                                           "\"chunks_size\": " + std::to_string(index10.size())}}) {
    const std::size_t at = manifest.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    manifest.replace(at, from.size(), to);
  }
  auto signature = crypto::signData(testing::readText(paths::join({keys, "key.pem"})), manifest);
  ASSERT_TRUE(signature) << signature.error().message();
  testing::makeTree(published20, {{"latest.json", manifest}, {"latest.json.sig", *signature}});
  const std::string url = testing::fsUrl(manifestPath);

  const ProcessResult r = testing::runUpdaterExeAt(box, testing::besideTestProgram({"pinned", "Updater.exe"}),
                                                   {"--install-dir", install, "--manifest-url", url, "--no-launch"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  modes_test::expectSameTree(
      modes_test::withoutSuffixes(testing::withoutReleaseRecord(testing::readTree(install)), {".old"}), release20());
  testing::expectReleaseRecord(install, "2.0", testing::sha256Hex(archive20Bytes));
  const std::string cause = "the chunk index describes another archive: its SHA-256 is " +
                            testing::sha256Hex(archive10Bytes) + ", the manifest's " +
                            testing::sha256Hex(archive20Bytes);
  const auto messages = testing::loggerMessages(r.out);
  EXPECT_FALSE(testing::linesStartingWith(messages, "Manifest signature verified: ").empty()) << r.out;
  EXPECT_EQ(testing::linesStartingWith(messages, "Delta update not possible: "),
            std::vector<std::string>{"Delta update not possible: " + cause + " — downloading the whole archive"});
  EXPECT_TRUE(testing::linesStartingWith(messages, "Delta plan: ").empty()) << r.out;
  EXPECT_EQ(r.out.find("Скачаны только изменения"), std::string::npos) << r.out;
  // The archive was asked for once, whole.
  const auto requests = testing::serverLog(token);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].header("Range").empty());
  EXPECT_EQ(testing::bytesSent(requests), static_cast<std::int64_t>(archive20Bytes.size()));

  const std::string fix = "an updater would download the whole archive; publish the chunk index that pack wrote with "
                          "this archive";
  const struct {
    const char* name;
    std::vector<std::string> args;
  } refusals[] = {
      {"verify", {"verify", url, "--key", testing::readText(paths::join({keys, "key.pub"}))}},
      {"plan", {"plan", "--manifest", url, "--installed", install}},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const ProcessResult refused = release_test::runRelease(box, c.args);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    // Its last line; verify's download may say more before it.
    EXPECT_TRUE(refused.err.ends_with("\nkaldo-release: " + cause + ": " + fix + "\n") ||
                refused.err == "kaldo-release: " + cause + ": " + fix + "\n")
        << refused.err;
  }
}

// A whole-archive download cut twice goes on where each attempt stopped and
// finishes on the third, having fetched about one archive in all.
TEST_F(DeltaUpdate, AWholeDownloadCutTwiceFinishesOnTheThirdAttempt) {
  // A first installation downloads the whole archive.
  ASSERT_TRUE(platform::removeTree(install));
  const std::int64_t size = [&] {
    publish11();
    return archiveSize();
  }();
  const ProcessResult r = update(publish11("cut=" + std::to_string(size / 3) + "&cuts=2"));
  expectRelease11();
  const auto requests = testing::serverLog(token);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Range").size(), 0u);
  EXPECT_EQ(requests[1].header("Range"), std::vector<std::string>{"bytes=" + std::to_string(size / 3) + "-"});
  EXPECT_EQ(requests[2].header("Range"), std::vector<std::string>{"bytes=" + std::to_string(2 * (size / 3)) + "-"});
  EXPECT_EQ(testing::bytesSent(requests), size);
}

}  // namespace
}  // namespace updater
