// The manifest and the archive over real HTTP(S), from the test server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/paths.h"
#include "bootstrap/archive_download.h"
#include "bootstrap/manifest.h"
#include "platform/file.h"
#include "support/fake_clock.h"
#include "support/recording_logger.h"
#include "support/sandbox.h"
#include "support/test_server.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::RecordingLogger;
using testing::Sandbox;
using testing::TestServer;
using testing::testServer;

constexpr const char* kManifest = R"({"version":"1.1","download_url":"KALDO-1.1.zip","sha256":"AB"})";

net::HttpClientSettings trustingTestCa() {
  net::HttpClientSettings s;
  s.extraCaFile = testing::testCaFile();
  return s;
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(FetchManifestHttp, ServedManifestsAfterRedirectsAndOverTls) {
  Sandbox box;
  const std::string file = box.path({"latest.json"});
  testing::writeText(file, "\xEF\xBB\xBF" + std::string(kManifest));
  const std::string direct = testing::fsUrl(file);
  const std::string target = direct.substr(testServer().http.size());
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"plain", direct},
      {"three redirects", testServer().http + "/redirect/3?to=" + target},
      {"https", testServer().https + target},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = fetchManifest(c.url, 15s, trustingTestCa());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Version, "1.1");
    EXPECT_EQ(m->SHA256, "ab");
  }
}

TEST(FetchManifestHttp, EachFailureWithItsMessage) {
  const TestServer& s = testServer();
  const struct {
    const char* name;
    std::string url;
    std::string prefix;  // the message begins so
    std::string part;    // and holds this
  } cases[] = {
      {"404", s.http + "/status/404",
       "сервер обновлений вернул ошибку 404 Not Found для " + s.http +
           "/status/404 (бакет приватный или объект отсутствует?)",
       ""},
      {"204 is not 200", s.http + "/status/204",
       "сервер обновлений вернул ошибку 204 No Content для " + s.http +
           "/status/204 (бакет приватный или объект отсутствует?)",
       ""},
      {"a code without a phrase", s.http + "/status/599", "сервер обновлений вернул ошибку 599  для ", ""},
      {"redirected to a 403", s.http + "/redirect/2?to=/status/403", "сервер обновлений вернул ошибку 403 Forbidden для ",
       ""},
      {"an empty body", s.http + "/ok?size=0", "манифест повреждён (невалидный JSON) по адресу " + s.http + "/ok?size=0: ",
       ""},
      {"not JSON", s.http + "/ok?size=100", "манифест повреждён (невалидный JSON) по адресу ", ""},
      {"closed port", "http://127.0.0.1:" + s.closedPort + "/latest.json",
       "сервер обновлений недоступен (http://127.0.0.1:" + s.closedPort + "/latest.json): ", "refused"},
      {"untrusted certificate", s.httpsUntrusted + "/ok?size=10", "сервер обновлений недоступен (", "tls"},
      {"capital scheme is not a local file", "FILE:///C:/x/latest.json",
       "сервер обновлений недоступен (FILE:///C:/x/latest.json): ", "unsupported protocol scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = fetchManifest(c.url, 15s);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message().starts_with(c.prefix)) << m.error().message();
    EXPECT_TRUE(has(m.error().message(), c.part)) << m.error().message();
  }
}

// A manifest is a few hundred bytes; a server that sends more than 1 MiB is
// refused before it fills the memory, whether it states the length or not.
// The limit itself is still read (and then fails as JSON).
TEST(FetchManifestHttp, AManifestOverOneMebibyteIsRefused) {
  const TestServer& s = testServer();
  const std::string refusal = " длиннее 1048576 байт — отказ от чтения";
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {s.http + "/ok?size=2097152", "манифест по адресу " + s.http + "/ok?size=2097152" + refusal},
      {s.http + "/chunked?size=2097152", "манифест по адресу " + s.http + "/chunked?size=2097152" + refusal},
      {s.http + "/close?size=1048577", "манифест по адресу " + s.http + "/close?size=1048577" + refusal},
      {s.http + "/chunked?size=1048576", "манифест повреждён (невалидный JSON) по адресу "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto m = fetchManifest(c.url, 15s);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message().starts_with(c.want)) << m.error().message();
  }
}

TEST(FetchManifestHttp, TheTimeLimitCoversHeadersAndBody) {
  const TestServer& s = testServer();
  const auto started = std::chrono::steady_clock::now();
  auto hung = fetchManifest(s.http + "/hang", 1s);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().message().starts_with("сервер обновлений недоступен (" + s.http + "/hang): "))
      << hung.error().message();
  EXPECT_TRUE(has(hung.error().message(), "timeout")) << hung.error().message();

  auto stalled = fetchManifest(s.http + "/stall?size=1000&after=10", 1s);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().message().starts_with("чтение ответа манифеста: ")) << stalled.error().message();
  EXPECT_TRUE(has(stalled.error().message(), "timeout")) << stalled.error().message();
  // Both ended by the limit, not by the server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

class DownloadHttp : public ::testing::Test {
 protected:
  Sandbox box;
  FakeClock clock;
  RecordingLogger log;
  const std::string dest = box.path({"dl", "KALDO-1.1.zip"});
  std::vector<std::int64_t> totals;
  std::vector<std::int64_t> counts;
  std::int64_t lastCount = 0;

  Status download(const std::string& url, net::HttpClient& client, std::int64_t expected = 0) {
    return downloadToFile(
        url, dest, expected,
        [this](std::int64_t received, std::int64_t total) {
          lastCount = received;
          counts.push_back(received);
          totals.push_back(total);
        },
        log, {&client, &clock});
  }
  // The download's own settings; its routes go unlogged, so that the
  // log holds the attempts alone.
  net::HttpClient& shared() {
    if (!client_) {
      auto created = net::createHttpClient(downloadClientSettings());
      EXPECT_TRUE(created) << created.error().message();
      if (created) client_ = std::move(*created);
    }
    return *client_;
  }
  std::unique_ptr<net::HttpClient> client_;
};

TEST_F(DownloadHttp, FailsOnceThenDeliversTheSecondBody) {
  const std::string token = testing::uniqueToken();
  const std::size_t size = 3 * 262144 + 5;
  const std::string url =
      testServer().http + "/fail?times=1&status=503&size=" + std::to_string(size) + "&t=" + token;
  ASSERT_TRUE(download(url, shared()));
  EXPECT_EQ(testing::readText(dest), testing::testBody(size));
  EXPECT_EQ(log.messages, std::vector<std::string>{"  Скачивание не удалось (попытка 1/3): http status 503 Service "
                                                   "Unavailable — повтор через 1s"});
  EXPECT_EQ(testing::serverLog(token).size(), 2u);
  EXPECT_EQ(lastCount, static_cast<std::int64_t>(size));
  EXPECT_EQ(testing::listDir(box.path({"dl"})), std::vector<std::string>{"KALDO-1.1.zip"});
}

TEST_F(DownloadHttp, WithoutLengthTheExpectedSizeIsTheTotal) {
  ASSERT_TRUE(download(testServer().http + "/chunked?size=70000", shared(), 123456));
  EXPECT_EQ(testing::readText(dest), testing::testBody(70000));
  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.front(), 123456);
}

TEST_F(DownloadHttp, A404OnEveryAttemptIsRequestedThreeTimes) {
  const std::string token = testing::uniqueToken();
  auto got = download(testServer().http + "/status/404?t=" + token, shared());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "бакет вернул 404 Not Found — архив по указанному пути отсутствует: http status 404 Not Found");
  EXPECT_EQ(testing::serverLog(token).size(), 3u);
  EXPECT_EQ(log.messages.size(), 2u);
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  EXPECT_FALSE(platform::pathExists(box.path({"dl"})) && !testing::listDir(box.path({"dl"})).empty());
}

TEST_F(DownloadHttp, AStalledBodyEndsEachAttemptWithATimeout) {
  auto settings = downloadClientSettings();
  settings.stallTimeout = 1s;
  auto client = net::createHttpClient(settings);
  ASSERT_TRUE(client) << client.error().message();
  auto got = download(testServer().http + "/stall?size=1000000&after=300000", **client);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with(
      "превышено время ожидания ответа сервера обновлений после 3 попыток: reading response body: "))
      << got.error().message();
  ASSERT_EQ(log.messages.size(), 2u);
  EXPECT_TRUE(has(log.messages[0], "(попытка 1/3): reading response body: ")) << log.messages[0];
  EXPECT_FALSE(platform::pathExists(dest));
  EXPECT_FALSE(platform::pathExists(dest + ".part"));
}

// A download cut part-way goes on in the next attempt where it ended, so
// that the server sends the archive about once; a server whose archive
// changed meanwhile, or that ignores ranges, sends it whole again, and the
// download still ends with the right bytes.
TEST_F(DownloadHttp, CutAttemptsContinueWhereTheyEnded) {
  constexpr std::int64_t size = 1'000'000;
  const std::string etag = "\"ok-1000000-v0\"";
  const struct {
    const char* name;
    std::string base;
    std::string params;
    std::vector<std::string> ranges;  // each request's Range, "" for none
    std::vector<int> replies;
    std::int64_t sent;
    bool resumed;
  } cases[] = {
      {"cut twice", testServer().http, "&cut=300000&cuts=2", {"", "bytes=300000-", "bytes=600000-"}, {200, 206, 206},
       size, true},
      {"cut twice, over TLS", testServer().https, "&cut=300000&cuts=2", {"", "bytes=300000-", "bytes=600000-"},
       {200, 206, 206}, size, true},
      {"the archive changed", testServer().http, "&cut=300000&revise_after=1", {"", "bytes=300000-"}, {200, 200},
       300'000 + size, false},
      {"ranges ignored", testServer().http, "&cut=300000&ranges=ignore", {"", "bytes=300000-"}, {200, 200},
       300'000 + size, false},
  };
  auto settings = downloadClientSettings();
  settings.extraCaFile = testing::testCaFile();
  auto client = net::createHttpClient(settings);
  ASSERT_TRUE(client) << client.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.messages.clear();
    counts.clear();
    totals.clear();
    const std::string token = testing::uniqueToken();
    ASSERT_TRUE(download(c.base + "/ok?size=1000000&t=" + token + c.params, **client));
    EXPECT_TRUE(testing::readText(dest) == testing::testBody(size)) << "the archive differs";
    EXPECT_EQ(testing::listDir(box.path({"dl"})), std::vector<std::string>{"KALDO-1.1.zip"});

    const auto requests = testing::serverLog(token);
    ASSERT_EQ(requests.size(), c.ranges.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto range = requests[i].header("Range");
      EXPECT_EQ(range, c.ranges[i].empty() ? std::vector<std::string>{} : std::vector<std::string>{c.ranges[i]});
      EXPECT_EQ(requests[i].header("If-Range"),
                c.ranges[i].empty() ? std::vector<std::string>{} : std::vector<std::string>{etag});
      EXPECT_EQ(requests[i].reply, c.replies[i]);
    }
    EXPECT_EQ(testing::bytesSent(requests), c.sent);

    std::vector<std::string> expectedLog;
    for (std::size_t attempt = 1; attempt < c.ranges.size(); ++attempt) {
      expectedLog.push_back(fmt::format(
          "  Скачивание не удалось (попытка {}/3): reading response body: unexpected EOF — повтор через {}s", attempt,
          1 << (attempt - 1)));
      if (c.resumed) expectedLog.push_back(fmt::format("  Download resumes at {} of {} bytes", 300'000 * attempt, size));
    }
    EXPECT_EQ(log.messages, expectedLog);
    // Progress is of the whole file throughout; it falls back only where
    // the download started over.
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), size);
    for (std::int64_t total : totals) EXPECT_EQ(total, size);
    EXPECT_EQ(std::is_sorted(counts.begin(), counts.end()), c.resumed);
  }
}

TEST_F(DownloadHttp, NetworkFailuresGetTheUsersMessages) {
  const struct {
    const char* name;
    std::string url;
    std::string prefix;
  } cases[] = {
      {"unknown host", "http://kaldo-updates.invalid/KALDO-1.1.zip",
       "не удалось разрешить адрес сервера обновлений (нет интернета или неверный адрес бакета) после 3 попыток: "
       "network: "},
      {"closed port", "http://127.0.0.1:" + testServer().closedPort + "/KALDO-1.1.zip",
       "сервер обновлений/бакет недоступен (соединение отклонено) после 3 попыток: network: "},
      {"untrusted certificate", testServer().httpsUntrusted + "/ok?size=10",
       "скачивание не удалось после 3 попыток: network: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = download(c.url, shared());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << got.error().message();
  }
}

}  // namespace
}  // namespace updater
