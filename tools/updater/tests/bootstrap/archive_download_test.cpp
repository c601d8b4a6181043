#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "bootstrap/archive_download.h"
#include "platform/file.h"
#include "support/fake_clock.h"
#include "support/fake_http_client.h"
#include "support/recording_logger.h"
#include "support/release_support.h"
#include "support/sandbox.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeHttpClient;
using testing::FakeResponse;
using testing::RecordingLogger;
using testing::Sandbox;

constexpr const char* kUrl = "https://u.example.com/releases/KALDO-1.1.zip";

FakeResponse ok(std::vector<std::string> pieces, std::int64_t contentLength = -1) {
  FakeResponse r;
  r.pieces = std::move(pieces);
  r.contentLength = contentLength;
  return r;
}

FakeResponse status(int code) {
  FakeResponse r;
  r.status = code;
  r.pieces = {"<html>error page</html>"};
  return r;
}

FakeResponse noResponse(std::string text) {
  FakeResponse r;
  r.noResponse = Error(std::move(text));
  return r;
}

struct Progress {
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  ProgressCallback callback() {
    return [this](std::int64_t received, std::int64_t total) { calls.emplace_back(received, total); };
  }
};

class DownloadToFile : public ::testing::Test {
 protected:
  Sandbox box;
  FakeHttpClient client;
  FakeClock clock;
  RecordingLogger log;
  Progress progress;
  const std::string dest = box.path({"dl", "KALDO-1.1.zip"});

  Status download(std::int64_t expected = 0, const std::string& url = kUrl) {
    return downloadToFile(url, dest, expected, progress.callback(), log, {&client, &clock});
  }
  // The download folder holds the destination at most: never a part file.
  void expectNoPartFile() {
    for (const std::string& name : testing::listDir(paths::dir(dest))) {
      EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    }
  }
};

TEST_F(DownloadToFile, FailsTwiceThenSucceedsWithBothRetryLines) {
  client.push(status(500));
  client.push(noResponse(R"(Get "https://u.example.com/releases/KALDO-1.1.zip": dial tcp 10.0.0.1:443: connect: connection refused)"));
  client.push(ok({"PK", "\x03\x04rest"}, 8));
  ASSERT_TRUE(download(100));
  EXPECT_EQ(testing::readText(dest), "PK\x03\x04rest");
  EXPECT_EQ(client.requests().size(), 3u);
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  EXPECT_EQ(log.messages,
            (std::vector<std::string>{
                "  Скачивание не удалось (попытка 1/3): http status 500 Internal Server Error — повтор через 1s",
                "  Скачивание не удалось (попытка 2/3): network: Get "
                "\"https://u.example.com/releases/KALDO-1.1.zip\": dial tcp 10.0.0.1:443: connect: connection "
                "refused — повтор через 2s",
            }));
  // The response's length is the total, not the expected size.
  EXPECT_EQ(progress.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 8}, {8, 8}}));
  expectNoPartFile();
}

TEST_F(DownloadToFile, ThreeFailuresGiveTheUsersMessageForTheLast) {
  const struct {
    const char* name;
    FakeResponse last;
    std::string want;
  } cases[] = {
      {"404", status(404),
       "бакет вернул 404 Not Found — архив по указанному пути отсутствует: http status 404 Not Found"},
      {"403", status(403),
       "бакет вернул 403 Forbidden — объект приватный, нужен публичный доступ на чтение: http status 403 Forbidden"},
      {"unknown status", status(599), "скачивание не удалось после 3 попыток: http status 599 "},
      {"lookup", noResponse("Get \"x\": dial tcp: lookup u.example.com: no such host"),
       "не удалось разрешить адрес сервера обновлений (нет интернета или неверный адрес бакета) после 3 попыток: "
       "network: Get \"x\": dial tcp: lookup u.example.com: no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient fresh;
    FakeClock pauses;
    RecordingLogger lines;
    fresh.push(status(404));
    fresh.push(status(404));
    fresh.push(c.last);
    auto got = downloadToFile(kUrl, dest, 0, nullptr, lines, {&fresh, &pauses});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(fresh.requests(), std::vector<std::string>(3, kUrl));
    EXPECT_EQ(lines.messages.size(), 2u);
    EXPECT_FALSE(platform::pathExists(dest));
    expectNoPartFile();
  }
}

TEST_F(DownloadToFile, ABodyCutShortIsRetriedAndTheCountStartsOver) {
  FakeResponse cut = ok({"aaaa", "bbbb"}, 10);
  cut.bodyError = Error("unexpected EOF");
  client.push(cut);
  client.push(ok({"0123456789"}, 10));
  ASSERT_TRUE(download());
  EXPECT_EQ(testing::readText(dest), "0123456789");
  EXPECT_EQ(log.messages.at(0),
            "  Скачивание не удалось (попытка 1/3): reading response body: unexpected EOF — повтор через 1s");
  EXPECT_EQ(progress.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{4, 10}, {8, 10}, {10, 10}}));
  expectNoPartFile();
}

TEST_F(DownloadToFile, TheTotalComesFromTheLengthElseTheExpectedSize) {
  const struct {
    const char* name;
    std::int64_t contentLength;
    std::int64_t expected;
    std::int64_t total;
  } cases[] = {
      {"no length: expected size", -1, 5000, 5000},
      {"no length, no expected size", -1, 0, 0},
      {"length of 0: expected size", 0, 7, 7},
      {"length differs from the expected size", 3, 5000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient fresh;
    Progress seen;
    fresh.push(ok({"abc"}, c.contentLength));
    ASSERT_TRUE(downloadToFile(kUrl, dest, c.expected, seen.callback(), log, {&fresh, &clock}));
    EXPECT_EQ(seen.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, c.total}}));
  }
}

TEST_F(DownloadToFile, AnEmptyBodyGivesAnEmptyFileWithoutProgress) {
  client.push(ok({}, 0));
  ASSERT_TRUE(download());
  EXPECT_EQ(testing::readText(dest), "");
  EXPECT_TRUE(progress.calls.empty());
}

TEST_F(DownloadToFile, AnExistingDestinationIsReplaced) {
  box.mkdir({"dl"});
  testing::writeText(dest, "an older download");
  testing::writeText(dest + ".part", "left by a killed run");
  client.push(ok({"new"}, 3));
  ASSERT_TRUE(download());
  EXPECT_EQ(testing::readText(dest), "new");
  expectNoPartFile();
}

TEST_F(DownloadToFile, NeitherTheFolderNorTheRenameIsRetried) {
  // The destination's folder cannot be created: a file has its name.
  testing::writeText(box.path({"dl"}), "a file");
  auto noFolder = download();
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().message().rfind("создание каталога назначения: ", 0), 0u) << noFolder.error().message();
  EXPECT_TRUE(client.requests().empty());

  // A non-empty folder in the destination's place takes no rename.
  Sandbox other;
  const std::string blocked = other.path({"x.zip"});
  other.mkdir({"x.zip", "inside"});
  client.push(ok({"data"}));
  auto notMoved = downloadToFile(kUrl, blocked, 0, nullptr, log, {&client, &clock});
  ASSERT_FALSE(notMoved);
  EXPECT_EQ(notMoved.error().message().rfind("не удалось переместить скачанный файл на место: ", 0), 0u)
      << notMoved.error().message();
  EXPECT_EQ(client.requests().size(), 1u);
  EXPECT_FALSE(platform::pathExists(blocked + ".part"));
}

TEST_F(DownloadToFile, FromALocalFileWithoutProgress) {
  const std::string source = box.path({"src", "My Release.zip"});
  box.mkdir({"src"});
  const std::string content(300000, 'z');
  testing::writeText(source, content);
  std::string url = testing::fileUrl(source);
  url.replace(url.find("My Release"), 10, "My%20Release");
  ASSERT_TRUE(download(0, url));
  EXPECT_EQ(testing::readText(dest), content);
  EXPECT_TRUE(progress.calls.empty());
  EXPECT_TRUE(client.requests().empty());
}

TEST_F(DownloadToFile, AMissingLocalFileFailsThreeTimes) {
  const std::string missing = box.path({"missing.zip"});
  auto got = download(0, testing::fileUrl(missing));
  ASSERT_FALSE(got);
  const std::string cause = "opening local source " + missing + ": ";
  EXPECT_EQ(got.error().message().rfind("скачивание не удалось после 3 попыток: " + cause, 0), 0u)
      << got.error().message();
  ASSERT_EQ(log.messages.size(), 2u);
  EXPECT_EQ(log.messages[0].rfind("  Скачивание не удалось (попытка 1/3): " + cause, 0), 0u) << log.messages[0];
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
}

// The first answer of a download, cut after five of its ten bytes.
FakeResponse cutAtFive(std::string etag = "\"v1\"", std::string lastModified = "", std::int64_t length = 10) {
  FakeResponse r = ok({"01234"}, length);
  r.etag = std::move(etag);
  r.lastModified = std::move(lastModified);
  r.bodyError = Error("unexpected EOF");
  return r;
}

FakeResponse partial(std::string contentRange, std::int64_t length, std::vector<std::string> pieces) {
  FakeResponse r = ok(std::move(pieces), length);
  r.status = 206;
  r.contentRange = std::move(contentRange);
  return r;
}

// Where each request began: its Range's first byte, none for the whole.
std::vector<std::optional<std::int64_t>> rangeStarts(const FakeHttpClient& client) {
  std::vector<std::optional<std::int64_t>> starts;
  for (const auto& o : client.options()) {
    starts.push_back(o.range ? std::optional<std::int64_t>(o.range->first) : std::nullopt);
    if (o.range) {
      EXPECT_FALSE(o.range->last.has_value()) << "a resume asks for the rest";
    }
  }
  return starts;
}

constexpr const char* kRetryAfterCut =
    "  Скачивание не удалось (попытка 1/3): reading response body: unexpected EOF — повтор через 1s";

TEST_F(DownloadToFile, ACutAttemptIsContinuedWhereItEnded) {
  client.push(cutAtFive());
  client.push(partial("bytes 5-9/10", 5, {"567", "89"}));
  ASSERT_TRUE(download(100));
  EXPECT_EQ(testing::readText(dest), "0123456789");
  EXPECT_EQ(rangeStarts(client), (std::vector<std::optional<std::int64_t>>{std::nullopt, 5}));
  EXPECT_EQ(client.options()[1].ifRange, "\"v1\"");
  EXPECT_EQ(log.messages,
            (std::vector<std::string>{kRetryAfterCut, "  Download resumes at 5 of 10 bytes"}));
  // The resumed attempt counts what it held before, of the whole file.
  EXPECT_EQ(progress.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 10}, {8, 10}, {10, 10}}));
  expectNoPartFile();
}

// Only a 206 that goes on at the held byte, to the end of a file of the same
// size, is appended; anything else gets the whole file again.
TEST_F(DownloadToFile, AnswersToAResumeThatStartOver) {
  FakeResponse unavailable = status(503);
  FakeResponse unsatisfiable = status(416);
  unsatisfiable.contentRange = "bytes */9";
  const struct {
    const char* name;
    std::vector<FakeResponse> answers;  // after the cut first one
    std::vector<std::optional<std::int64_t>> starts;
    std::size_t retryLines;
  } cases[] = {
      {"200: the file changed or ranges are ignored", {ok({"ABCDEFGHIJ"}, 10)}, {std::nullopt, 5}, 1},
      {"206 of another start", {partial("bytes 4-9/10", 6, {"456789"}), ok({"ABCDEFGHIJ"}, 10)},
       {std::nullopt, 5, std::nullopt}, 1},
      {"206 of another start, without a length", {partial("bytes 4-9/10", -1, {"456789"}), ok({"ABCDEFGHIJ"}, 10)},
       {std::nullopt, 5, std::nullopt}, 1},
      {"206 of another size", {partial("bytes 5-10/11", 6, {"56789X"}), ok({"ABCDEFGHIJ"}, 10)},
       {std::nullopt, 5, std::nullopt}, 1},
      {"206 short of the end", {partial("bytes 5-8/10", 4, {"5678"}), ok({"ABCDEFGHIJ"}, 10)},
       {std::nullopt, 5, std::nullopt}, 1},
      {"206 of another length", {partial("bytes 5-9/10", 6, {"56789X"}), ok({"ABCDEFGHIJ"}, 10)},
       {std::nullopt, 5, std::nullopt}, 1},
      {"206 without a Content-Range", {partial("", 5, {"56789"}), ok({"ABCDEFGHIJ"}, 10)},
       {std::nullopt, 5, std::nullopt}, 1},
      {"416", {unsatisfiable, ok({"ABCDEFGHIJ"}, 10)}, {std::nullopt, 5, std::nullopt}, 1},
      {"503 fails the attempt and drops the part", {unavailable, ok({"ABCDEFGHIJ"}, 10)},
       {std::nullopt, 5, std::nullopt}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient fresh;
    RecordingLogger lines;
    Progress seen;
    fresh.push(cutAtFive());
    for (const FakeResponse& r : c.answers) fresh.push(r);
    ASSERT_TRUE(downloadToFile(kUrl, dest, 0, seen.callback(), lines, {&fresh, &clock}));
    EXPECT_EQ(testing::readText(dest), "ABCDEFGHIJ");
    EXPECT_EQ(rangeStarts(fresh), c.starts);
    EXPECT_EQ(lines.messages.size(), c.retryLines) << "no line says the download resumes";
    EXPECT_EQ(seen.calls.back(), (std::pair<std::int64_t, std::int64_t>{10, 10}));
    // Nothing of a wrong 206 was written.
    for (std::size_t i = 1; i + 1 < fresh.piecesOffered().size(); ++i) EXPECT_EQ(fresh.piecesOffered()[i], 0u);
    expectNoPartFile();
  }
}

// A resume needs a validator the server can compare (a strong ETag, else
// Last-Modified) and the file's size; without them the next attempt asks
// for the whole file.
TEST_F(DownloadToFile, WhatTheNextAttemptAsksFor) {
  const std::string date = "Thu, 01 Jan 2026 00:00:00 GMT";
  const struct {
    const char* name;
    FakeResponse first;
    std::string ifRange;  // empty: the whole file is asked for
  } cases[] = {
      {"a strong tag", cutAtFive("\"v1\"", date), "\"v1\""},
      {"a weak tag and a date", cutAtFive("W/\"v1\"", date), date},
      {"a date alone", cutAtFive("", date), date},
      {"a weak tag alone", cutAtFive("W/\"v1\""), ""},
      {"no validator", cutAtFive(""), ""},
      {"no stated size", cutAtFive("\"v1\"", date, -1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient fresh;
    RecordingLogger lines;
    fresh.push(c.first);
    fresh.push(c.ifRange.empty() ? ok({"0123456789"}, 10) : partial("bytes 5-9/10", 5, {"56789"}));
    ASSERT_TRUE(downloadToFile(kUrl, dest, 0, nullptr, lines, {&fresh, &clock}));
    EXPECT_EQ(testing::readText(dest), "0123456789");
    ASSERT_EQ(fresh.options().size(), 2u);
    EXPECT_EQ(fresh.options()[1].range.has_value(), !c.ifRange.empty());
    EXPECT_EQ(fresh.options()[1].ifRange, c.ifRange);
  }
}

TEST_F(DownloadToFile, HeldBytesOutliveAnAttemptWithoutAnswerAndAddUp) {
  client.push(cutAtFive());
  client.push(noResponse("Get \"x\": dial tcp 10.0.0.1:443: connect: connection refused"));
  FakeResponse more = partial("bytes 5-9/10", 5, {"56"});
  more.bodyError = Error("unexpected EOF");
  client.push(more);
  auto got = download();
  ASSERT_FALSE(got);
  EXPECT_EQ(rangeStarts(client), (std::vector<std::optional<std::int64_t>>{std::nullopt, 5, 5}));
  EXPECT_EQ(got.error().message(), "скачивание не удалось после 3 попыток: reading response body: unexpected EOF");
  EXPECT_EQ(progress.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 10}, {7, 10}}));
  EXPECT_FALSE(platform::pathExists(dest));
  expectNoPartFile();

  // Three cut attempts in a row: each goes on from the bytes all earlier ones held.
  FakeHttpClient again;
  RecordingLogger lines;
  again.push(cutAtFive());
  again.push(more);
  again.push(partial("bytes 7-9/10", 3, {"789"}));
  ASSERT_TRUE(downloadToFile(kUrl, dest, 0, nullptr, lines, {&again, &clock}));
  EXPECT_EQ(testing::readText(dest), "0123456789");
  EXPECT_EQ(rangeStarts(again), (std::vector<std::optional<std::int64_t>>{std::nullopt, 5, 7}));
  EXPECT_EQ(lines.messages.back(), "  Download resumes at 7 of 10 bytes");
  expectNoPartFile();
}

// The expected size bounds the download: an answer longer than it is
// refused at once, at the first byte beyond, which reaches neither the disk
// nor the progress, and is not asked for again; an answer of exactly that
// size, or any answer when no size is expected, passes.
TEST_F(DownloadToFile, NoByteBeyondTheExpectedSize) {
  constexpr const char* kSentMore =
      "сервер прислал больше 10 байт, указанных в манифесте (size_bytes), — скачивание прервано";
  const struct {
    const char* name;
    std::vector<FakeResponse> answers;
    std::int64_t expected;
    std::string error;  // empty: the download succeeds
    std::size_t requests;
    std::vector<std::size_t> piecesOffered;
    std::int64_t mostReceived;
  } cases[] = {
      {"an endless body without a length", {ok({"01234", "56789", "X", "more"})}, 10, kSentMore, 1, {3}, 10},
      {"a piece that crosses the size", {ok({"0123", "456789X"})}, 10, kSentMore, 1, {2}, 4},
      {"a length beyond the size", {ok({"0123456789X"}, 11)}, 10,
       "сервер объявил 11 байт вместо 10, указанных в манифесте (size_bytes), — скачивание отменено", 1, {0}, 0},
      {"a resumed answer that goes on", {cutAtFive(), partial("bytes 5-9/10", 5, {"56789X"})}, 10, kSentMore, 2,
       {1, 1}, 5},
      {"exactly the size, without a length", {ok({"01234", "56789"})}, 10, "", 1, {2}, 10},
      {"no size expected", {ok({"01234", "56789", "X"})}, 0, "", 1, {3}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient fresh;
    FakeClock pauses;
    RecordingLogger lines;
    Progress seen;
    for (const FakeResponse& r : c.answers) fresh.push(r);
    auto got = downloadToFile(kUrl, dest, c.expected, seen.callback(), lines, {&fresh, &pauses});
    EXPECT_EQ(fresh.requests().size(), c.requests);
    EXPECT_EQ(fresh.piecesOffered(), c.piecesOffered);
    std::int64_t most = 0;
    for (const auto& [received, total] : seen.calls) {
      most = std::max(most, received);
      if (c.expected > 0) {
        EXPECT_LE(received, total);
      }
    }
    EXPECT_EQ(most, c.mostReceived);
    expectNoPartFile();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(testing::readText(dest).substr(0, 10), "0123456789");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    // No pause and no other attempt; only the cut first attempt of the resume was retried.
    EXPECT_EQ(pauses.sleeps.size(), c.requests - 1);
    EXPECT_FALSE(platform::pathExists(dest));
  }
}

TEST(DownloadFromHTTP, ARequestThatCannotBeBuilt) {
  FakeHttpClient client;
  auto got = downloadFromHTTP(client, "https://h/%zz.zip", "x.part", 0, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(building request: parse "https://h/%zz.zip": invalid URL escape "%zz")");
  EXPECT_TRUE(client.requests().empty());
}

TEST(ClassifyDownloadError, FirstMatchingRuleDecides) {
  const struct {
    const char* error;
    std::string message;
  } cases[] = {
      {"network: Get \"https://host/x.zip\": dial tcp: lookup host: no such host",
       "не удалось разрешить адрес сервера обновлений (нет интернета или неверный адрес бакета) после 3 попыток: "
       "network: Get \"https://host/x.zip\": dial tcp: lookup host: no such host"},
      {"lookup updates.example.com: i/o timeout",
       "не удалось разрешить адрес сервера обновлений (нет интернета или неверный адрес бакета) после 3 попыток: "
       "lookup updates.example.com: i/o timeout"},
      {"dial tcp 127.0.0.1:9: connect: timeout",
       "сервер обновлений/бакет недоступен (соединение отклонено) после 3 попыток: dial tcp 127.0.0.1:9: connect: "
       "timeout"},
      {"Connection REFUSED by peer",
       "сервер обновлений/бакет недоступен (соединение отклонено) после 3 попыток: Connection REFUSED by peer"},
      {"no data for 60s: Timeout",
       "превышено время ожидания ответа сервера обновлений после 3 попыток: no data for 60s: Timeout"},
      {"context deadline exceeded",
       "превышено время ожидания ответа сервера обновлений после 3 попыток: context deadline exceeded"},
      {"http status 403 Forbidden",
       "бакет вернул 403 Forbidden — объект приватный, нужен публичный доступ на чтение: http status 403 Forbidden"},
      {"HTTP Status 404 Not Found",
       "бакет вернул 404 Not Found — архив по указанному пути отсутствует: HTTP Status 404 Not Found"},
      {"http status 500 Internal Server Error",
       "скачивание не удалось после 3 попыток: http status 500 Internal Server Error"},
      {"open C:\\rel\\x.zip: The system cannot find the file specified.",
       "скачивание не удалось после 3 попыток: open C:\\rel\\x.zip: The system cannot find the file specified."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Error given(c.error);
    const auto classified = classifyDownloadError(&given, 3);
    ASSERT_TRUE(classified.has_value());
    EXPECT_EQ(classified->message(), c.message);
    EXPECT_EQ(classified->cause(), nullptr);
  }
}

TEST(ClassifyDownloadError, NoErrorGivesNone) { EXPECT_FALSE(classifyDownloadError(nullptr, 3).has_value()); }

TEST(ClassifyDownloadError, TheCountIsTheCallersAndCyrillicCaseFolds) {
  const Error given("Соединение ОТКЛОНЕНО: connection REFUSED");
  EXPECT_EQ(classifyDownloadError(&given, 7)->message(),
            "сервер обновлений/бакет недоступен (соединение отклонено) после 7 попыток: "
            "Соединение ОТКЛОНЕНО: connection REFUSED");
}

}  // namespace
}  // namespace updater
