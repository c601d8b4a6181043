// Ranges of an archive over real HTTP(S) from the test server, from scripted
// answers that no real client would pass on, and from file:// URLs.
#include "bootstrap/range_fetch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_client.h"
#include "support/release_support.h"
#include "support/sandbox.h"
#include "support/test_server.h"

namespace updater {
namespace {

using testing::FakeHttpClient;
using testing::FakeResponse;
using testing::serverLog;
using testing::testBody;
using testing::testServer;
using testing::uniqueToken;

// The test server's body for /ok?size=kSize; ranges that straddle the
// clients' 256 KiB pieces.
constexpr std::int64_t kSize = 600'000;

// Returns null after recording a failure, because ASSERT cannot be used in a function that returns
// a value; callers check the pointer before they go on. The fetchers get a bare pointer to the
// client, so the client is declared before them and outlives them.
std::unique_ptr<net::HttpClient> testClient() {
  net::HttpClientSettings settings;
  settings.totalTimeout = std::chrono::seconds(30);
  settings.extraCaFile = testing::testCaFile();
  auto made = net::createHttpClient(settings);
  EXPECT_TRUE(made) << made.error().message();
  return made ? std::move(*made) : nullptr;
}

// What a fetch handed on, and how it ended.
struct Fetch {
  Status status;
  // After a failure this still holds what was handed on before it, which lets the tests check that
  // no foreign byte got through.
  std::string bytes;
};

// Runs one fetch with a handler that takes each piece and never fails. A piece is just a view, so
// its bytes are copied before the handler returns.
Fetch fetchRange(RangeFetcher& fetcher, std::int64_t offset, std::int64_t length) {
  Fetch got;
  got.status = fetcher.fetch(offset, length, [&](std::string_view piece) -> Status {
    EXPECT_LE(piece.size(), net::kHttpBodyBuffer);
    got.bytes.append(piece);
    return {};
  });
  return got;
}

// Can be streamed into a message whether or not the fetch failed; asking a successful status for
// its error is not allowed.
std::string errorOf(const Fetch& got) { return got.status ? std::string("<no error>") : got.status.error().message(); }

TEST(RangeFetchHttp, ExactlyTheRangeAskedOverHttpAndHttps) {
  // Besides the whole archive and its first and last bytes, these cross the piece size of 262144:
  // the pair at 262143 has one byte on either side of that offset.
  const struct {
    std::int64_t offset;
    std::int64_t length;
  } ranges[] = {{0, 1}, {0, kSize}, {1000, 300'000}, {kSize - 7, 7}, {262'143, 2}};
  for (const std::string& base : {testServer().http, testServer().https}) {
    auto client = testClient();
    ASSERT_TRUE(client);
    // The token goes into the URL, and the server's log is later looked up by it, so requests of
    // other tests or of the other address do not count.
    const std::string token = uniqueToken();
    RangeFetcher fetcher(base + "/ok?size=" + std::to_string(kSize) + "&t=" + token, kSize, client.get());
    for (const auto& r : ranges) {
      SCOPED_TRACE(base + " " + std::to_string(r.offset) + "+" + std::to_string(r.length));
      const Fetch got = fetchRange(fetcher, r.offset, r.length);
      ASSERT_TRUE(got.status) << errorOf(got);
      // Compared inside EXPECT_TRUE, so that a mismatch does not print up to 600000 bytes.
      EXPECT_TRUE(got.bytes == testBody(static_cast<std::size_t>(r.length), static_cast<std::size_t>(r.offset)))
          << got.bytes.size() << " bytes differ";
    }
    const auto log = serverLog(token);
    // One request for each range, in the order asked: the fetcher neither splits a range nor asks
    // twice.
    ASSERT_EQ(log.size(), std::size(ranges));
    for (std::size_t i = 0; i < log.size(); ++i) {
      const auto& r = ranges[i];
      // The end of an HTTP range is inclusive, hence the minus 1: 300000 bytes from 1000 are
      // "bytes=1000-300999", and a single byte at 0 is "bytes=0-0".
      EXPECT_EQ(log[i].header("Range"),
                std::vector<std::string>{"bytes=" + std::to_string(r.offset) + "-" + std::to_string(r.offset + r.length - 1)});
      EXPECT_EQ(log[i].reply, 206);
      EXPECT_EQ(log[i].sent, r.length);
    }
  }
}

// Every answer that is not exactly the range asked ends the fetch with its
// cause, and nothing of it reaches the handler but bytes of the range.
TEST(RangeFetchHttp, EachWrongAnswerIsRefusedWithItsCause) {
  constexpr std::int64_t offset = 1000;
  constexpr std::int64_t length = 300'000;
  // Written out by hand from the two constants above (1000 + 300000 - 1 = 300999), so it has to
  // change with them, as do the numbers in the table.
  const std::string asked = "range bytes=1000-300999: ";
  const struct {
    const char* name;
    std::string path;  // after the server's address; the token follows
    // The size the fetcher is told. The row with another size changes the server's side instead,
    // with size=600001 against kSize here.
    std::int64_t archiveSize;
    std::string error;  // the message begins so
  } cases[] = {
      {"a server that ignores ranges", "/ok?size=600000&ranges=ignore", kSize,
       asked + "answer 200 OK instead of 206 Partial Content (the server ignores ranges, or the archive changed)"},
      {"another status", "/status/404?x=1", kSize, asked + "answer 404 Not Found instead of 206 Partial Content"},
      {"another range", "/ok?size=600000&content_range=bytes%201000-300998%2F600000", kSize,
       asked + "Content-Range \"bytes 1000-300998/600000\" instead of \"bytes 1000-300999/600000\""},
      {"another size of the archive", "/ok?size=600001", kSize,
       asked + "Content-Range \"bytes 1000-300999/600001\" instead of \"bytes 1000-300999/600000\""},
      {"no Content-Range", "/ok?size=600000&content_range=", kSize,
       asked + "Content-Range \"\" instead of \"bytes 1000-300999/600000\""},
      {"no Content-Length", "/ok?size=600000&length=none", kSize, asked + "206 without Content-Length"},
      {"an endless body", "/ok?size=600000&endless=1", kSize, asked + "206 without Content-Length"},
      {"more than asked", "/ok?size=600000&extra=10", kSize,
       asked + "Content-Length 300010 instead of the range's 300000 bytes"},
      {"less than asked", "/ok?size=600000&cut=100000", kSize, asked + "the body ended after 100000 of 300000 bytes: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = testClient();
    ASSERT_TRUE(client);
    const std::string token = uniqueToken();
    // The token is appended with "&", so each path in the table must already have a query; that is
    // why the 404 row carries "?x=1".
    RangeFetcher fetcher(testServer().http + c.path + "&t=" + token, c.archiveSize, client.get());
    const Fetch got = fetchRange(fetcher, offset, length);
    ASSERT_FALSE(got.status);
    // Just the beginning is compared, because the message for a cut body goes on with the client's
    // own reason.
    EXPECT_TRUE(errorOf(got).starts_with(c.error)) << errorOf(got);
    // Asking again mends a body cut on the way, not an answer refused.
    EXPECT_EQ(fetcher.answerRefused(), std::string_view(c.name) != "less than asked");
    // The expected text is as long as what arrived, so this holds for an empty delivery as well as
    // for the first part of the range.
    EXPECT_TRUE(got.bytes == testBody(got.bytes.size(), offset)) << "only bytes of the range are handed on";
    EXPECT_LT(got.bytes.size(), static_cast<std::size_t>(length));
    // The fetcher does not ask again by itself. It reports through answerRefused() whether another
    // attempt makes sense and leaves that to its caller.
    EXPECT_EQ(serverLog(token).size(), 1u);
  }
}

// A range that trickles in ends at the least rate, before its end, as a
// failure on the way: asking again may mend it.
TEST(RangeFetchHttp, ATrickledRangeEndsAtTheLeastRate) {
  net::HttpClientSettings settings;
  // Far longer than the 10 seconds the test allows, so a stall cannot be what ends the fetch in
  // time; that leaves the least rate of 4096 bytes in 400 ms.
  settings.stallTimeout = std::chrono::seconds(20);
  settings.lowSpeedBytes = 4096;
  settings.lowSpeedWindow = std::chrono::milliseconds(400);
  auto client = net::createHttpClient(settings);
  ASSERT_TRUE(client) << client.error().message();
  const std::string token = uniqueToken();
  RangeFetcher fetcher(testServer().http + "/ok?size=600000&trickle=50&trickle_after=50000&t=" + token, kSize,
                       client->get());
  const auto started = std::chrono::steady_clock::now();
  const Fetch got = fetchRange(fetcher, 1000, 300'000);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(errorOf(got).starts_with("range bytes=1000-300999: the body ended after ")) << errorOf(got);
  // The count of bytes received depends on timing, so the message is checked before and after it.
  // The 4096 and the 400ms come from the settings above.
  EXPECT_TRUE(errorOf(got).ends_with(" of 300000 bytes: read body: timeout: fewer than 4096 bytes received in 400ms"))
      << errorOf(got);
  EXPECT_FALSE(fetcher.answerRefused());
  // The first 50000 bytes come at full speed and have been handed on by the time the rate drops,
  // so a failed fetch can leave a large part of the range with the handler.
  EXPECT_GE(got.bytes.size(), 50'000u);
  EXPECT_LT(got.bytes.size(), 300'000u);
  EXPECT_TRUE(got.bytes == testBody(got.bytes.size(), 1000)) << "only bytes of the range are handed on";
  EXPECT_EQ(serverLog(token).size(), 1u);
}

// The first 206 names the archive; every later request asks for that one
// by If-Range, so that a server whose archive changed answers 200.
TEST(RangeFetchHttp, TheFirstAnswersValidatorGuardsTheRest) {
  // The Last-Modified value of the test server, which must come back in If-Range word for word.
  const std::string date = "Thu, 01 Jan 2026 00:00:00 GMT";
  // A strong tag is preferred to the date. If-Range calls for a strong comparison, which a weak
  // tag can never pass, so with "etag=weak" the date is used instead. With neither there is
  // nothing to send, and the later requests go without a condition.
  const struct {
    const char* name;
    std::string params;
    std::string validator;  // sent from the second request on
  } cases[] = {
      {"a strong tag", "", "\"ok-600000-v0\""},
      {"a weak tag: the date", "&etag=weak", date},
      {"the date alone", "&etag=none", date},
      {"the tag alone", "&last_modified=none", "\"ok-600000-v0\""},
      {"neither: no condition", "&etag=none&last_modified=none", ""},
  };
  auto client = testClient();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = uniqueToken();
    // The validator belongs to the fetcher, not to the client, so a new fetcher starts without one
    // although the client is shared by all rows.
    RangeFetcher fetcher(testServer().http + "/ok?size=600000" + c.params + "&t=" + token, kSize, client.get());
    EXPECT_EQ(fetcher.validator(), "");
    for (std::int64_t offset : {0, 100, 200}) {
      const Fetch got = fetchRange(fetcher, offset, 100);
      ASSERT_TRUE(got.status) << errorOf(got);
      EXPECT_EQ(got.bytes, testBody(100, static_cast<std::size_t>(offset)));
    }
    EXPECT_EQ(fetcher.validator(), c.validator);
    const auto log = serverLog(token);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(log[0].header("If-Range").empty());
    // An empty validator must mean that the header is absent, not that it is sent with an empty
    // value.
    const auto expected = c.validator.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.validator};
    EXPECT_EQ(log[1].header("If-Range"), expected);
    EXPECT_EQ(log[2].header("If-Range"), expected);
  }
}

TEST(RangeFetchHttp, AChangedArchiveEndsTheFetchesThatFollow) {
  auto client = testClient();
  ASSERT_TRUE(client);
  const std::string token = uniqueToken();
  // With revise_after=1 the server changes its archive after the first request. The second then
  // carries the old tag in If-Range, which no longer matches, and gets the whole new archive as a
  // 200.
  RangeFetcher fetcher(testServer().http + "/ok?size=600000&revise_after=1&t=" + token, kSize, client.get());
  ASSERT_TRUE(fetchRange(fetcher, 0, 10).status);
  const Fetch second = fetchRange(fetcher, 10, 10);
  ASSERT_FALSE(second.status);
  // A 200 does not tell whether the server ignores ranges or the condition failed, so the message
  // names both.
  EXPECT_EQ(errorOf(second), "range bytes=10-19: answer 200 OK instead of 206 Partial Content "
                             "(the server ignores ranges, or the archive changed)");
  // The body of the 200 starts at byte 0 of another archive; none of it may pass for bytes 10-19.
  EXPECT_TRUE(second.bytes.empty());
  const auto log = serverLog(token);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].header("If-Range"), std::vector<std::string>{"\"ok-600000-v0\""});
  EXPECT_EQ(log[1].reply, 200);
}

TEST(RangeFetchHttp, AValidatorHandedInGoesWithTheFirstRequest) {
  auto client = testClient();
  ASSERT_TRUE(client);
  // The first is the tag the server gives this archive, so the range is answered; the second
  // matches nothing there, and the fetch fails at its first request.
  for (const std::string& validator : {std::string("\"ok-600000-v0\""), std::string("\"from-before\"")}) {
    SCOPED_TRACE(validator);
    const std::string token = uniqueToken();
    RangeFetcher fetcher(testServer().http + "/ok?size=600000&t=" + token, kSize, client.get(), validator);
    const Fetch got = fetchRange(fetcher, 5, 5);
    const auto log = serverLog(token);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("If-Range"), std::vector<std::string>{validator});
    // The archive the validator named is not the server's any more.
    EXPECT_EQ(got.status.has_value(), validator == "\"ok-600000-v0\"") << errorOf(got);
  }
}

// A corrupted range arrives as the server sent it: the digests of its
// chunks, not the fetch, find it out.
TEST(RangeFetchHttp, ACorruptedRangeIsDeliveredAsSent) {
  auto client = testClient();
  ASSERT_TRUE(client);
  // The server inverts the whole range that contains offset 150: bytes 0-99 arrive as they are,
  // and all of 100-199 arrive inverted.
  RangeFetcher fetcher(testServer().http + "/ok?size=600000&corrupt=150", kSize, client.get());
  const Fetch clean = fetchRange(fetcher, 0, 100);
  const Fetch corrupted = fetchRange(fetcher, 100, 100);
  ASSERT_TRUE(clean.status) << errorOf(clean);
  ASSERT_TRUE(corrupted.status) << errorOf(corrupted);
  EXPECT_EQ(clean.bytes, testBody(100));
  std::string inverted = testBody(100, 100);
  // The operator ~ widens the char to int, hence the cast back.
  for (char& c : inverted) c = static_cast<char>(~c);
  EXPECT_EQ(corrupted.bytes, inverted);
}

// Builds a scripted 206. The stated length and the pieces are independent, so a row can promise 10
// bytes and deliver 4, or more than 10.
FakeResponse partial(std::string contentRange, std::int64_t contentLength, std::vector<std::string> pieces) {
  FakeResponse r;
  r.status = 206;
  r.contentRange = std::move(contentRange);
  r.contentLength = contentLength;
  r.pieces = std::move(pieces);
  return r;
}

// What the real clients never pass on, and a 206 that names another
// archive than the first one did.
TEST(RangeFetchScripted, RefusalsBeyondWhatTheServerCanPlay) {
  const struct {
    const char* name;
    std::vector<FakeResponse> before;  // answered to a fetch of bytes 0-3 first
    FakeResponse answer;               // to the fetch of bytes 10-19
    std::string error;
    std::string delivered;
    // How many pieces the client got to offer before the fetch ended. In the first row "abcd"
    // makes 4 bytes and "efghijk" would make 11 of 10, so the second piece is refused whole and
    // "never" is not offered. In the last row the tag is checked before the body, so the count is
    // 0.
    std::size_t piecesOffered;
  } cases[] = {
      {"a body past the range",
       {},
       partial("bytes 10-19/100", 10, {"abcd", "efghijk", "never"}),
       "range bytes=10-19: the body goes on past the range's 10 bytes",
       "abcd",
       2},
      {"a body that ends early without an error",
       {},
       partial("bytes 10-19/100", 10, {"abcd"}),
       "range bytes=10-19: the body ended after 4 of 10 bytes",
       "abcd",
       1},
      {"another entity tag",
       {[] {
         FakeResponse r = partial("bytes 0-3/100", 4, {"0123"});
         r.etag = "\"one\"";
         return r;
       }()},
       [] {
         FakeResponse r = partial("bytes 10-19/100", 10, {"0123456789"});
         r.etag = "\"two\"";
         return r;
       }(),
       "range bytes=10-19: the archive changed: validator \"two\" instead of \"one\"",
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient client;
    // Answers are given in the order they are pushed, so those for the earlier fetches go in
    // first.
    for (const FakeResponse& r : c.before) client.push(r);
    client.push(c.answer);
    RangeFetcher fetcher("https://u.example.com/KALDO-1.1.zip", 100, &client);
    // This fetch leaves the tag "one" with the fetcher; without it there would be nothing for the
    // tag "two" to differ from.
    for (std::size_t i = 0; i < c.before.size(); ++i) ASSERT_TRUE(fetchRange(fetcher, 0, 4).status);
    const Fetch got = fetchRange(fetcher, 10, 10);
    ASSERT_FALSE(got.status);
    EXPECT_EQ(errorOf(got), c.error);
    EXPECT_EQ(got.bytes, c.delivered);
    EXPECT_EQ(client.piecesOffered().back(), c.piecesOffered);
  }
}

TEST(RangeFetchScripted, RangesOutsideTheArchiveAskNothing) {
  FakeHttpClient client;
  RangeFetcher fetcher("https://u.example.com/KALDO-1.1.zip", 100, &client);
  // The end of a range may reach the archive's size but not pass it: 96 + 5 = 101 is too far for
  // 100 bytes. The start is held to the same bound even for an empty range, so 101+0 is refused
  // while 100+0 below succeeds.
  const struct {
    std::int64_t offset;
    std::int64_t length;
  } refused[] = {{-1, 5}, {0, 101}, {96, 5}, {101, 0}, {0, -1}};
  for (const auto& r : refused) {
    const Fetch got = fetchRange(fetcher, r.offset, r.length);
    ASSERT_FALSE(got.status) << r.offset << "+" << r.length;
    EXPECT_EQ(errorOf(got), "range of " + std::to_string(r.length) + " bytes at " + std::to_string(r.offset) +
                                " lies outside the archive's 100 bytes");
  }
  EXPECT_TRUE(fetchRange(fetcher, 100, 0).status) << "an empty range at the end";
  // This covers the empty range too: it succeeds without a request. No answer was scripted for
  // this client.
  EXPECT_TRUE(client.requests().empty());
}

TEST(RangeFetchScripted, TheHandlersErrorComesBackUnchanged) {
  FakeHttpClient client;
  client.push(partial("bytes 0-9/100", 10, {"01234", "56789"}));
  RangeFetcher fetcher("https://u.example.com/KALDO-1.1.zip", 100, &client);
  const Status got =
      fetcher.fetch(0, 10, [](std::string_view) -> Status { return fail(Error("chunk 3: digest differs")); });
  ASSERT_FALSE(got);
  // No "range bytes=..." prefix is added, so the caller gets back exactly the error its handler
  // returned.
  EXPECT_EQ(got.error().message(), "chunk 3: digest differs");
  // The handler failed on the first of two pieces, and the second was not offered after that.
  EXPECT_EQ(client.piecesOffered().back(), 1u);
}

TEST(RangeFetchFile, RangesOfALocalArchive) {
  testing::Sandbox box;
  const std::string archive = box.path({"KALDO-1.1.zip"});
  const std::string content = testBody(static_cast<std::size_t>(kSize));
  testing::writeText(archive, content);
  RangeFetcher fetcher(testing::fileUrl(archive), kSize, nullptr);
  // The last range runs from 262000 to 562000 and so crosses two multiples of 256 KiB, at 262144
  // and 524288.
  for (const auto& [offset, length] : {std::pair<std::int64_t, std::int64_t>{0, kSize}, {7, 1}, {262'000, 300'000}}) {
    const Fetch got = fetchRange(fetcher, offset, length);
    ASSERT_TRUE(got.status) << errorOf(got);
    EXPECT_TRUE(got.bytes == content.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
  }
}

TEST(RangeFetchFile, RefusesAFileOfAnotherSizeAndAMissingOne) {
  testing::Sandbox box;
  const std::string archive = box.path({"KALDO-1.1.zip"});
  testing::writeText(archive, testBody(1000));
  // One byte less and one more than the file holds. The range 0-9 lies inside either size, so the
  // refusal comes from the size alone, before any byte is handed on.
  for (std::int64_t stated : {999, 1001}) {
    RangeFetcher fetcher(testing::fileUrl(archive), stated, nullptr);
    const Fetch got = fetchRange(fetcher, 0, 10);
    ASSERT_FALSE(got.status);
    EXPECT_EQ(errorOf(got), "range bytes=0-9 of " + archive + ": the file holds 1000 bytes, not the archive's " +
                                std::to_string(stated));
    EXPECT_TRUE(got.bytes.empty());
    // Another archive: not read again.
    EXPECT_TRUE(fetcher.answerRefused());
  }
  const std::string missing = box.path({"missing.zip"});
  RangeFetcher fetcher(testing::fileUrl(missing), 1000, nullptr);
  const Fetch got = fetchRange(fetcher, 0, 10);
  ASSERT_FALSE(got.status);
  // The system's own reason follows the path, so just the beginning is compared.
  EXPECT_TRUE(errorOf(got).starts_with("opening local source " + missing + ": ")) << errorOf(got);
  // A share that is away for a moment may be back on the next attempt.
  EXPECT_FALSE(fetcher.answerRefused());
}

}  // namespace
}  // namespace updater
