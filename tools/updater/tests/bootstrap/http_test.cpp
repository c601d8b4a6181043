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

// The digest is in capitals on purpose: the tests expect it back in lower case.
constexpr const char* kManifest = R"({"version":"1.1","download_url":"KALDO-1.1.zip","sha256":"AB"})";

// Client settings that accept the certificate of the test server's https address, which is signed
// by the tests' own authority.
net::HttpClientSettings trustingTestCa() {
  net::HttpClientSettings s;
  s.extraCaFile = testing::testCaFile();
  return s;
}

// An empty part is found in any string, so a table row that leaves it empty asks for nothing more
// than its prefix.
bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(FetchManifestHttp, ServedManifestsAfterRedirectsAndOverTls) {
  Sandbox box;
  const std::string file = box.path({"latest.json"});
  // The file starts with a UTF-8 byte order mark, which has to be skipped before the JSON is
  // parsed.
  testing::writeText(file, "\xEF\xBB\xBF" + std::string(kManifest));
  const std::string direct = testing::fsUrl(file);
  // The URL without its scheme, host and port. The same path can then be put behind the https
  // address or given to the redirect as its destination.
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

// Three groups of messages: a status other than 200, a body that is not JSON, and an exchange that
// gave no response at all. The status is the one at the end of the redirects, so the redirected
// row reports 403. For 599 the message has two spaces after the number, since the phrase between
// them is empty. The scheme "file" is matched by case: "FILE:" goes to the HTTP client, which
// refuses it.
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
  // The third row is one byte over the limit and the last is exactly at it, which fixes the
  // boundary: 1048576 bytes are read and reach the JSON parser, 1048577 are refused.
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

// The same limit of one second ends both requests, but the message tells how far they came. A
// server that sends no headers counts as unavailable; one that stops after 10 of 1000 bytes has
// answered, so the failure is one of reading.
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

// A signature that trickles in (a byte a second, where it has 72) ends
// within the time of the settings handed in, and within the manifest's own
// when they give none: a publishing tool's check of a release must end too.
TEST(FetchManifestHttp, ASignatureThatTricklesEndsWithinItsTime) {
  Sandbox box;
  const std::string manifest = box.path({"latest.json"});
  testing::writeText(manifest, kManifest);
  // At a byte a second these 72 bytes need over a minute, longer than either limit below, so the
  // body cannot arrive whole before the time runs out.
  testing::writeText(manifest + ".sig", std::string(72, 'S'));
  const std::string url = testing::fsUrl(manifest) + "?trickle=1000";
  net::HttpClientSettings oneSecond;
  oneSecond.totalTimeout = 1s;
  const struct {
    const char* name;
    net::HttpClientSettings settings;
    std::string limit;
  } cases[] = {
      {"the settings' limit", oneSecond, "1s"},
      {"no limit given", {}, "15s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    // The manifest's text is handed in, so the signature is what gets fetched. Reading it fails
    // before the key is used, which is why a text that is no key will do here.
    auto checked = checkManifestSignature(url, kManifest, "a key never reached", c.settings);
    // The bound lies between the longer limit, 15 seconds, and the 72 seconds of the whole
    // signature; staying under it shows that the limit ended the exchange.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(),
              "не удалось проверить подпись обновления (" + url + "): чтение подписи: read body: timeout: the "
              "exchange took longer than " + c.limit + " (Client.Timeout exceeded)");
  }
}

// The body bytes the server wrote for the requests before the i-th.
std::int64_t bytesBefore(const std::vector<testing::RecordedRequest>& requests, std::size_t i) {
  std::int64_t sent = 0;
  for (std::size_t k = 0; k < i; ++k) sent += requests[k].sent;
  return sent;
}

// Runs downloads into a sandbox of the test's own and records what they report: the log, the
// pauses asked of the fake clock, and the arguments of each progress call. The recorders keep
// growing over several downloads in one test, so a test that loops over a table has to clear those
// it checks.
class DownloadHttp : public ::testing::Test {
 protected:
  Sandbox box;
  FakeClock clock;
  RecordingLogger log;
  // Built from the sandbox, which therefore has to be declared above it: members are initialised
  // in the order of declaration. The folder "dl" is not made here; the download has to create it.
  const std::string dest = box.path({"dl", "KALDO-1.1.zip"});
  std::vector<std::int64_t> totals;
  std::vector<std::int64_t> counts;
  std::int64_t lastCount = 0;

  // An expected size of 0, the default, means that the manifest gave none. The pauses between
  // attempts go to the fake clock, while the client's own time limits run in real time.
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
    // Made at the first call and kept for the rest of the test, so that several downloads in one
    // test go through the same client.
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
  // 786437 bytes: the 5 extra ones keep the size off a multiple of 262144, so a short last piece
  // has to be written and counted too.
  const std::size_t size = 3 * 262144 + 5;
  const std::string url =
      testServer().http + "/fail?times=1&status=503&size=" + std::to_string(size) + "&t=" + token;
  ASSERT_TRUE(download(url, shared()));
  EXPECT_EQ(testing::readText(dest), testing::testBody(size));
  // The whole log is compared: one line for the failed attempt with the pause that follows it, and
  // nothing for the attempt that succeeds.
  EXPECT_EQ(log.messages, std::vector<std::string>{"  Скачивание не удалось (попытка 1/3): http status 503 Service "
                                                   "Unavailable — повтор через 1s"});
  EXPECT_EQ(testing::serverLog(token).size(), 2u);
  EXPECT_EQ(lastCount, static_cast<std::int64_t>(size));
  // The finished archive is alone in its folder, so no partial file is left beside it.
  EXPECT_EQ(testing::listDir(box.path({"dl"})), std::vector<std::string>{"KALDO-1.1.zip"});
}

// A chunked response states no length, so the progress has to take its total from the caller. The
// two sizes differ to show where the total comes from: the body has 70000 bytes, the total
// reported is 123456. A body shorter than expected does not fail the download at this level.
TEST_F(DownloadHttp, WithoutLengthTheExpectedSizeIsTheTotal) {
  ASSERT_TRUE(download(testServer().http + "/chunked?size=70000", shared(), 123456));
  EXPECT_EQ(testing::readText(dest), testing::testBody(70000));
  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.front(), 123456);
}

// A 404 is retried like other failures. Three attempts have two pauses between them, 1 and 2
// seconds, and two log lines; the last failure is returned to the caller and not logged.
TEST_F(DownloadHttp, A404OnEveryAttemptIsRequestedThreeTimes) {
  const std::string token = testing::uniqueToken();
  auto got = download(testServer().http + "/status/404?t=" + token, shared());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "бакет вернул 404 Not Found — архив по указанному пути отсутствует: http status 404 Not Found");
  EXPECT_EQ(testing::serverLog(token).size(), 3u);
  EXPECT_EQ(log.messages.size(), 2u);
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  // The folder may be missing or empty, since no attempt received anything to store.
  EXPECT_FALSE(platform::pathExists(box.path({"dl"})) && !testing::listDir(box.path({"dl"})).empty());
}

TEST_F(DownloadHttp, AStalledBodyEndsEachAttemptWithATimeout) {
  auto settings = downloadClientSettings();
  // The timeout is for a body that stops coming, here after 300000 of its 1000000 bytes. It runs
  // in real time, so it is cut to a second to keep three attempts short.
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
  // Once the last attempt has failed, neither the archive nor its partial file may remain.
  EXPECT_FALSE(platform::pathExists(dest));
  EXPECT_FALSE(platform::pathExists(dest + ".part"));
}

// A server whose body goes on past the manifest's size_bytes, or states a
// longer one, is left at that size within the one request, and nothing of
// it stays behind: asking again would only fill the disk again.
TEST_F(DownloadHttp, ABodyLongerThanTheManifestSaysIsRefusedAtOnce) {
  // The limit acts at two points. A stated length of 600001 is refused from the headers, as the
  // word for "declared" in its message tells; an endless body is stopped when the bytes received
  // pass 600000.
  constexpr std::int64_t size = 600'000;
  const struct {
    const char* name;
    std::string url;
    std::string error;
  } cases[] = {
      {"an endless body", testServer().http + "/ok?size=600000&endless=1",
       "сервер прислал больше 600000 байт, указанных в манифесте (size_bytes), — скачивание прервано"},
      {"an endless body over TLS", testServer().https + "/ok?size=600000&endless=1",
       "сервер прислал больше 600000 байт, указанных в манифесте (size_bytes), — скачивание прервано"},
      {"a longer body stated", testServer().http + "/ok?size=600001",
       "сервер объявил 600001 байт вместо 600000, указанных в манифесте (size_bytes), — скачивание отменено"},
  };
  auto settings = downloadClientSettings();
  // One row goes over TLS, so this test needs a client that knows the tests' authority instead of
  // the shared one.
  settings.extraCaFile = testing::testCaFile();
  auto client = net::createHttpClient(settings);
  ASSERT_TRUE(client) << client.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorders belong to the fixture and outlive a row. Lines or pauses left by an earlier
    // row would be taken for this one's.
    log.messages.clear();
    counts.clear();
    totals.clear();
    clock.sleeps.clear();
    const std::string token = testing::uniqueToken();
    auto got = download(c.url + "&t=" + token, **client, size);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    // One request, no log line and no pause together show that this failure is final and not
    // retried.
    EXPECT_EQ(testing::serverLog(token).size(), 1u);
    EXPECT_TRUE(log.messages.empty()) << log.messages.front();
    EXPECT_TRUE(clock.sleeps.empty());
    // The progress never passes the size it shows.
    for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_LE(counts[i], totals[i]);
    for (std::int64_t total : totals) EXPECT_EQ(total, size);
    EXPECT_FALSE(platform::pathExists(dest));
    EXPECT_FALSE(platform::pathExists(dest + ".part"));
  }
}

// A server that sends a byte now and then ends each attempt at the least
// rate (a window of a test's length here); the next attempt goes on from
// what the last one held, and a server that sends well again completes it.
TEST_F(DownloadHttp, ATrickleEndsEachAttemptAndTheNextGoesOn) {
  constexpr std::int64_t size = 300'000;
  auto settings = downloadClientSettings();
  // The server sends a byte per 100 ms after its fast start, so a window of 400 ms brings about
  // four bytes where 4096 are asked for. Bytes do keep coming, so a limit on silence alone would
  // not end these attempts.
  settings.lowSpeedBytes = 4096;
  settings.lowSpeedWindow = 400ms;
  auto client = net::createHttpClient(settings);
  ASSERT_TRUE(client) << client.error().message();
  const std::string slow = "read body: timeout: fewer than 4096 bytes received in 400ms";
  const struct {
    const char* name;
    // With "trickles=2" the first two requests slow down and the third is served at full speed;
    // without it all three slow down and the download fails.
    std::string params;
    bool completes;
  } cases[] = {
      {"trickling twice", "&trickle=100&trickle_after=50000&trickles=2", true},
      {"trickling on every attempt", "&trickle=100&trickle_after=50000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.messages.clear();
    counts.clear();
    (void)platform::removeTree(box.path({"dl"}));
    // The first row leaves a complete archive here. Were it still there, the second row's closing
    // check that no file exists would fail for the wrong reason.
    ASSERT_FALSE(platform::pathExists(dest));
    const std::string token = testing::uniqueToken();
    const auto start = std::chrono::steady_clock::now();
    auto got = download(testServer().http + "/ok?size=300000&t=" + token + c.params, **client, size);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "each attempt ended at the least rate";
    const auto requests = testing::serverLog(token);
    ASSERT_EQ(requests.size(), 3u);
    // Each attempt went on from the bytes the one before held: at least
    // its fast start more, and no more than the server wrote.
    ASSERT_EQ(requests[0].header("Range"), std::vector<std::string>{});
    std::int64_t held = 0;
    for (std::size_t i = 1; i < requests.size(); ++i) {
      const auto range = requests[i].header("Range");
      ASSERT_EQ(range.size(), 1u);
      ASSERT_TRUE(range[0].starts_with("bytes=") && range[0].ends_with("-")) << range[0];
      // The number starts after the six characters of "bytes=", and the conversion stops at the
      // dash: "bytes=50004-" gives 50004.
      const std::int64_t from = std::stoll(range[0].substr(6));
      // With nothing held at first, the second request has to start at 50000 or later, and the
      // third at least 50000 beyond the second. The exact offsets depend on how many slow bytes
      // came in before the window closed, so a range is checked instead of a value.
      EXPECT_GE(from, held + 50'000) << range[0];
      // The client may have stored less than the server wrote, because bytes can still be on their
      // way when the attempt is cut off.
      EXPECT_LE(from, bytesBefore(requests, i)) << range[0];
      EXPECT_EQ(requests[i].reply, 206);
      held = from;
    }
    // Further lines follow for the later attempts, and some hold offsets that vary from run to
    // run, so just the first line is compared in full.
    ASSERT_GE(log.messages.size(), 2u);
    EXPECT_EQ(log.messages[0], "  Скачивание не удалось (попытка 1/3): reading response body: " + slow +
                                   " — повтор через 1s");
    if (c.completes) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(testing::readText(dest) == testing::testBody(size)) << "the archive differs";
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "превышено время ожидания ответа сервера обновлений после 3 попыток: reading response body: " + slow);
    EXPECT_FALSE(platform::pathExists(dest));
    EXPECT_FALSE(platform::pathExists(dest + ".part"));
  }
}

// A download cut part-way goes on in the next attempt where it ended, so
// that the server sends the archive about once; a server whose archive
// changed meanwhile, or that ignores ranges, sends it whole again, and the
// download still ends with the right bytes.
TEST_F(DownloadHttp, CutAttemptsContinueWhereTheyEnded) {
  constexpr std::int64_t size = 1'000'000;
  // The tag the server gives the first version of this body. The client sends it back in If-Range:
  // if it still matches, the server answers 206 with the rest, otherwise 200 with the whole body.
  const std::string etag = "\"ok-1000000-v0\"";
  const struct {
    const char* name;
    std::string base;
    std::string params;
    std::vector<std::string> ranges;  // each request's Range, "" for none
    std::vector<int> replies;
    // Body bytes over all requests of the row. Two cuts at 300000 give 300000 + 300000 + 400000,
    // exactly the archive; a restart adds the lost first part to a full body, 1300000 in all.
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
    // No expected size is passed, so the totals checked below come from the server's headers.
    ASSERT_TRUE(download(c.base + "/ok?size=1000000&t=" + token + c.params, **client));
    EXPECT_TRUE(testing::readText(dest) == testing::testBody(size)) << "the archive differs";
    EXPECT_EQ(testing::listDir(box.path({"dl"})), std::vector<std::string>{"KALDO-1.1.zip"});

    const auto requests = testing::serverLog(token);
    ASSERT_EQ(requests.size(), c.ranges.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto range = requests[i].header("Range");
      // The second request asks for the rest in all four rows. Whether the download resumes is
      // decided by the reply, not by the request, which is why the last two rows expect a range
      // and still a status of 200.
      EXPECT_EQ(range, c.ranges[i].empty() ? std::vector<std::string>{} : std::vector<std::string>{c.ranges[i]});
      // If-Range goes out together with Range and is absent without it. In the row where the
      // archive changes it still carries the old tag, since that is the one the held bytes belong
      // to.
      EXPECT_EQ(requests[i].header("If-Range"),
                c.ranges[i].empty() ? std::vector<std::string>{} : std::vector<std::string>{etag});
      EXPECT_EQ(requests[i].reply, c.replies[i]);
    }
    EXPECT_EQ(testing::bytesSent(requests), c.sent);

    std::vector<std::string> expectedLog;
    // There is one failure line per attempt except the last. The shift gives the pauses: 1 second
    // after attempt 1, 2 after attempt 2. The line about resuming follows when the server granted
    // the range, at 300000 and then 600000.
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
    // A 206 reply states the length of the remainder, 700000 bytes for the second request. The
    // total has to stay at 1000000 all the same, or the percentage would jump.
    for (std::int64_t total : totals) EXPECT_EQ(total, size);
    // The counts rise throughout if the download resumed. After a restart they drop back to the
    // beginning, so the sequence must then be unsorted.
    EXPECT_EQ(std::is_sorted(counts.begin(), counts.end()), c.resumed);
  }
}

TEST_F(DownloadHttp, NetworkFailuresGetTheUsersMessages) {
  // The top-level domain "invalid" is reserved and does not resolve, so the first row needs no
  // network to fail. A name that cannot be resolved and a refused connection have messages of
  // their own; the certificate failure gets the general one.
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
    // The rows share one client, and the fake clock takes their pauses, so three attempts per row
    // cost little time.
    auto got = download(c.url, shared());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << got.error().message();
  }
}

}  // namespace
}  // namespace updater
