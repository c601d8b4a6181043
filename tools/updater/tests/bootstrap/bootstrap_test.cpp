/*
 * Checks how the bootstrap names the downloaded archive, how it reports progress, and how a whole
 * update ends when its download fails. The naming tests are tables of exact strings; the progress
 * tests feed a sequence of calls to one reporter and compare the console text and the log lines it
 * leaves. The last test runs the update against the local test server with a fake clock for the
 * pauses between attempts, then compares the installation folder with its state before.
 */
#include "bootstrap/bootstrap.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "bootstrap/console.h"
#include "support/fake_clock.h"
#include "support/recording_logger.h"
#include "support/release_support.h"
#include "support/sandbox.h"
#include "support/test_server.h"
#include "support/tree.h"

namespace updater {
namespace {

using testing::RecordingLogger;

// The query is cut off before the last separator is looked for; otherwise the first row would give
// "def&y=1". Slashes and backslashes both separate, trailing ones are dropped, and percent escapes
// stay undecoded. What remains as ".", ".." or nothing cannot name a file, so the version and
// platform make the name.
TEST(ArchiveFileName, TheLastElementBeforeTheQueryElseTheFallback) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://b.example/releases/archive.zip?X-Sig=abc/def&y=1", "archive.zip"},
      {"https://b.example/releases/win64/", "win64"},
      {"https://b.example/releases/win64//", "win64"},
      {"file:///C:/Updates/KALDO%201.1.zip", "KALDO%201.1.zip"},
      {"file:///C:\\Updates\\pkg.zip", "pkg.zip"},
      {"https://b.example/releases/.", "KALDO-1.1-win64.zip"},
      {"https://b.example/releases/..", "KALDO-1.1-win64.zip"},
      {"///", "KALDO-1.1-win64.zip"},
      {"?only=query", "KALDO-1.1-win64.zip"},
      {"", "KALDO-1.1-win64.zip"},
      {"plain.zip", "plain.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(archiveFileName(c.url, "1.1", "win64"), c.want);
  }
}

// The fallback name is made of the manifest's version and the --platform
// value; whatever they hold, it names one file inside the download folder.
TEST(ArchiveFileName, TheFallbackStaysOneNameInsideTheDownloadFolder) {
  // A pair of dots, a slash, a backslash and a colon become one underscore apiece. "../../x" is
  // thus two pairs, two slashes and the x: "____x". Pairs are taken from the left, so the three
  // dots of "2.0...rc" leave one over: "2.0_.rc".
  const struct {
    const char* version;
    const char* platform;
    const char* want;
  } cases[] = {
      {"1.1", "win64", "KALDO-1.1-win64.zip"},
      {"../../x", "win64", "KALDO-____x-win64.zip"},
      {"..\\..\\Startup\\evil", "win64", "KALDO-____Startup_evil-win64.zip"},
      {"1.1", "../../..", "KALDO-1.1-_____.zip"},
      {"/etc/x", "win64", "KALDO-_etc_x-win64.zip"},
      {"2.0...rc", "win64", "KALDO-2.0_.rc-win64.zip"},
      {"", "", "KALDO--.zip"},
      // A stream of another file on Windows.
      {"1.1:evil", "win64", "KALDO-1.1_evil-win64.zip"},
      {"1.1", "C:", "KALDO-1.1-C_.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // The URL ends in "..", which forces the fallback name in each row.
    const std::string name = archiveFileName("https://b.example/releases/..", c.version, c.platform);
    EXPECT_EQ(name, c.want);
    // A separator that survived in the name would move the split between folder and file, and one
    // of these two checks would fail.
    EXPECT_EQ(paths::base(paths::join({"download", name})), name);
    EXPECT_EQ(paths::dir(paths::join({"download", name})), "download");
  }
}

// The arguments of one progress call; a total of zero or less stands for an unknown size.
struct ProgressStep {
  std::int64_t received;
  std::int64_t total;
};

// The console text and the log lines of a sequence of progress calls.
std::pair<std::string, std::vector<std::string>> runProgress(const std::vector<ProgressStep>& steps) {
  RecordingLogger log;
  ConsoleCapture console;
  // One reporter takes the whole sequence, because what it logs depends on the calls before.
  DownloadProgress progress(log);
  for (const auto& s : steps) progress(s.received, s.total);
  return {console.text(), log.messages};
}

// Megabytes are units of 1048576 bytes: 262144 is exactly 0.25 and prints as 0.2, 1572864 is 1.5.
// A negative total is handled like zero.
TEST(DownloadProgress, UnknownTotalShowsMegabytesAndLogsNothing) {
  auto [console, lines] = runProgress({{262144, 0}, {1572864, 0}, {5, -1}});
  EXPECT_EQ(console, "\rСкачивание: 0.2 MB\rСкачивание: 1.5 MB\rСкачивание: 0.0 MB");
  EXPECT_TRUE(lines.empty());
}

// A line is logged when the percentage's tens differ from those of the call before. 5% and 9% are
// still in the starting tens of zero, 15% and 19% repeat those of 10%. Past 100 nothing is
// clamped: 1250 of 1000 shows as 125%.
TEST(DownloadProgress, KnownTotalLogsEachNewTensFromTen) {
  const std::int64_t total = 1000;
  auto [console, lines] =
      runProgress({{50, total}, {99, total}, {100, total}, {150, total}, {199, total}, {200, total},
                   {999, total}, {1000, total}, {1250, total}});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  Download progress: 10% (100/1000 bytes)",
                       "  Download progress: 20% (200/1000 bytes)",
                       "  Download progress: 99% (999/1000 bytes)",
                       "  Download progress: 100% (1000/1000 bytes)",
                       "  Download progress: 125% (1250/1000 bytes)",
                   }));
  // The search starts at 1 because position 0 holds the first carriage return; the text up to the
  // second one is the first call's output.
  EXPECT_EQ(console.substr(0, console.find("\r", 1)), "\rСкачивание архива:   5% (0.0/0.0 MB)");
  EXPECT_NE(console.find("\rСкачивание архива: 125% (0.0/0.0 MB)"), std::string::npos);
}

TEST(DownloadProgress, ARetryStartsOverAndLogsWhenTheTensDiffer) {
  // With a total of 100 MB one megabyte is one percent. The fall from 45% to 3% changes the tens
  // from 4 to 0 and is logged although it is below ten; 5% stays in the same tens and is not.
  const std::int64_t total = 100 * 1048576;
  auto [console, lines] = runProgress({{45 * 1048576, total}, {3 * 1048576, total}, {5 * 1048576, total},
                                       {12 * 1048576, total}, {47 * 1048576, total}});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  Download progress: 45% (47185920/104857600 bytes)",
                       "  Download progress: 3% (3145728/104857600 bytes)",
                       "  Download progress: 12% (12582912/104857600 bytes)",
                       "  Download progress: 47% (49283072/104857600 bytes)",
                   }));
  EXPECT_NE(console.find("\rСкачивание архива:   3% (3.0/100.0 MB)"), std::string::npos);
}

TEST(DownloadProgress, ThePercentageIsTruncatedAfterTheDivision) {
  // 1/3 of 3 is exactly 1 as a fraction, but 0.333...*100 in doubles is 33.33...: 33, and 2/3 gives 66.
  auto [console, lines] = runProgress({{1, 3}, {2, 3}, {3, 3}});
  EXPECT_EQ(console, "\rСкачивание архива:  33% (0.0/0.0 MB)\rСкачивание архива:  66% (0.0/0.0 MB)"
                     "\rСкачивание архива: 100% (0.0/0.0 MB)");
  // The tens are 3, 6 and 10, so the three calls log a line apiece.
  EXPECT_EQ(lines.size(), 3u);
}

// An archive that trickles in (here against a least rate of a test's
// length) ends each attempt, then the update with the user's message, in a
// few windows' time; the installation stays as it was.
TEST(RunBootstrap, AnArchiveThatTricklesEndsTheUpdateAndLeavesTheInstallation) {
  testing::Sandbox box;
  const std::string install = box.path({"install"});
  const testing::Tree before = {{"KALDO.exe", "the installed one"}, {"data/", ""}, {"data/settings.ini", "kept"}};
  testing::makeTree(install, before);
  const std::string archive = box.path({"server", "KALDO-1.1.zip"});
  testing::makeTree(box.path({"server"}), {{"KALDO-1.1.zip", testing::testBody(300'000)}});
  const std::string token = testing::uniqueToken();
  testing::makeTree(box.path({"server"}),
                    {{"latest.json",
                      fmt::format(R"({{"version":"1.1","download_url":"{}?trickle=100&trickle_after=50000&t={}",)"
                                  R"("sha256":"{}","size_bytes":300000}})",
                                  testing::fsUrl(archive), token, testing::sha256Hex(testing::testBody(300'000)))}});

  auto settings = downloadClientSettings();
  // After 50000 quick bytes the server sends one byte per 100 ms, about four in a window of 400
  // ms, far below 4096. Without this limit the remaining 250000 bytes would take nearly seven
  // hours.
  settings.lowSpeedBytes = 4096;
  settings.lowSpeedWindow = std::chrono::milliseconds(400);
  auto client = net::createHttpClient(settings);
  ASSERT_TRUE(client) << client.error().message();
  testing::FakeClock pauses;
  BootstrapIo io;
  io.download = {client->get(), &pauses};
  BootstrapRequest request;
  request.installDir = install;
  request.manifestURL = testing::fsUrl(box.path({"server", "latest.json"}));
  request.noLaunch = true;

  RecordingLogger log;
  ConsoleCapture console;
  const auto started = std::chrono::steady_clock::now();
  auto done = runBootstrap(request, log, io);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "не удалось скачать архив обновления: превышено время ожидания ответа сервера обновлений после 3 попыток: "
            "reading response body: read body: timeout: fewer than 4096 bytes received in 400ms");
  // The token is in the archive's URL alone, so the manifest's request is not counted here.
  EXPECT_EQ(testing::serverLog(token).size(), 3u);
  EXPECT_EQ(testing::readTree(install), before);
}

}  // namespace
}  // namespace updater
