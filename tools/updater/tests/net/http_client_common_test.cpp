#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/http_client_internal.h"

namespace updater {
namespace {

TEST(HttpStatusText, GoNamesAndEmptyForUnknownCodes) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {204, "No Content"},
      {206, "Partial Content"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {407, "Proxy Authentication Required"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
      // Codes Go has no text for.
      {0, ""},
      {99, ""},
      {199, ""},
      {306, ""},
      {419, ""},
      {420, ""},
      {509, ""},
      {599, ""},
      {600, ""},
      {-404, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(net::httpStatusText(c.code), c.text) << c.code;
}

struct ProxyCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* url;
  std::optional<std::string> proxy;
};

TEST(HttpProxyFor, FollowsGoEnvironmentRules) {
  const ProxyCase cases[] = {
      {"nothing set", {}, "http://example.com/", std::nullopt},
      {"http proxy for http", {{"HTTP_PROXY", "http://proxy:3128"}}, "http://example.com/", "http://proxy:3128"},
      {"lower-case http proxy", {{"http_proxy", "http://proxy:3128"}}, "http://example.com/", "http://proxy:3128"},
      {"capitals first", {{"HTTP_PROXY", "http://big:1"}, {"http_proxy", "http://small:2"}}, "http://example.com/",
       "http://big:1"},
      {"empty capitals give way", {{"HTTP_PROXY", ""}, {"http_proxy", "http://small:2"}}, "http://example.com/",
       "http://small:2"},
      {"https proxy for https", {{"HTTPS_PROXY", "http://sp:8080"}}, "https://example.com/x", "http://sp:8080"},
      {"lower-case https proxy", {{"https_proxy", "http://sp:8080"}}, "https://example.com/x", "http://sp:8080"},
      {"no fallback from https to HTTP_PROXY", {{"HTTP_PROXY", "http://proxy:3128"}}, "https://example.com/",
       std::nullopt},
      {"https proxy not for http", {{"HTTPS_PROXY", "http://sp:8080"}}, "http://example.com/", std::nullopt},
      {"scheme added", {{"HTTP_PROXY", "proxy.local:3128"}}, "http://example.com/", "http://proxy.local:3128"},
      {"scheme added to an address", {{"HTTP_PROXY", "10.0.0.1:3128"}}, "http://example.com/",
       "http://10.0.0.1:3128"},
      {"https proxy URL kept", {{"HTTPS_PROXY", "https://secure:443"}}, "https://example.com/", "https://secure:443"},
      {"scheme of the request ignores case", {{"HTTP_PROXY", "http://p:1"}}, "HTTP://example.com/", "http://p:1"},
      {"not for other schemes", {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:1"}}, "ftp://example.com/",
       std::nullopt},
      {"never for localhost", {{"HTTP_PROXY", "http://p:1"}}, "http://localhost:8080/", std::nullopt},
      {"never for 127.0.0.1", {{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1/", std::nullopt},
      {"never for 127.x", {{"HTTP_PROXY", "http://p:1"}}, "http://127.1.2.3:99/", std::nullopt},
      {"never for ::1", {{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:8080/", std::nullopt},
      {"::2 is not loopback", {{"HTTP_PROXY", "http://p:1"}}, "http://[::2]/", "http://p:1"},
      {"localhost.net is not localhost", {{"HTTP_PROXY", "http://p:1"}}, "http://localhost.net/", "http://p:1"},
      {"NO_PROXY *", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://example.com/", std::nullopt},
      {"no_proxy lower case", {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "example.com"}}, "http://example.com/",
       std::nullopt},
      {"NO_PROXY before no_proxy", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other.com"}, {"no_proxy", "*"}},
       "http://example.com/", "http://p:1"},
      {"domain matches itself", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "http://example.com/",
       std::nullopt},
      {"domain matches subdomains", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "http://a.b.example.com/", std::nullopt},
      {"domain is not a suffix of a name", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "http://notexample.com/", "http://p:1"},
      {"leading dot: subdomains only", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "http://example.com/", "http://p:1"},
      {"leading dot matches a subdomain", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "http://www.example.com/", std::nullopt},
      {"star dot is a leading dot", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*.example.com"}},
       "http://example.com/", "http://p:1"},
      {"list with blanks", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", " foo.com ,  example.com , bar.org"}},
       "http://example.com/", std::nullopt},
      {"entries ignore case", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "EXAMPLE.COM"}}, "http://Example.com/",
       std::nullopt},
      {"empty entries skipped", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ",,"}}, "http://example.com/",
       "http://p:1"},
      {"port must match", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8080"}},
       "http://example.com:8080/", std::nullopt},
      {"other port", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8080"}}, "http://example.com:9090/",
       "http://p:1"},
      {"default port of the scheme", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:443"}},
       "https://example.com/", std::nullopt},
      {"default port of http is not 443", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:443"}},
       "http://example.com/", "http://p:1"},
      {"IP literal", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3"}}, "http://10.1.2.3/", std::nullopt},
      {"other IP", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3"}}, "http://10.1.2.4/", "http://p:1"},
      {"IP with port", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3:81"}}, "http://10.1.2.3:81/",
       std::nullopt},
      {"IP with another port", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3:81"}}, "http://10.1.2.3/",
       "http://p:1"},
      {"CIDR range", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "192.168.0.0/16"}}, "http://192.168.77.5:8080/",
       std::nullopt},
      {"outside the CIDR range", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "192.168.0.0/16"}},
       "http://192.169.0.1/", "http://p:1"},
      {"narrow CIDR range", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/30"}}, "http://10.0.0.4/",
       "http://p:1"},
      {"CIDR does not match names", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://example.com/", "http://p:1"},
      {"IPv6 literal", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8::1"}}, "http://[2001:db8::1]:80/",
       std::nullopt},
      {"IPv6 with port", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "[2001:db8::1]:8080"}},
       "http://[2001:db8::1]:8080/", std::nullopt},
      {"IPv6 CIDR", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8::/32"}}, "http://[2001:db8:5::7]/",
       std::nullopt},
      {"outside the IPv6 CIDR", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8::/32"}},
       "http://[2001:db9::7]/", "http://p:1"},
      {"unparsable URL", {{"HTTP_PROXY", "http://p:1"}}, "http://exa mple.com/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto getEnv = [&](std::string_view name) -> std::optional<std::string> {
      const auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(net::httpProxyFor(c.url, getEnv), c.proxy) << c.url;
  }
}

TEST(HttpRequestUrl, OnlyHttpAndHttpsBeforeAnyNetworkWork) {
  const struct {
    const char* url;
    const char* error;  // empty: accepted
  } cases[] = {
      {"http://example.com/a", ""},
      {"HTTPS://example.com/a", ""},
      {"ftp://example.com/a", R"(Get "ftp://example.com/a": unsupported protocol scheme "ftp")"},
      {"FTP://example.com/a", R"(Get "FTP://example.com/a": unsupported protocol scheme "ftp")"},
      {"file:///C:/x.json", R"(Get "file:///C:/x.json": unsupported protocol scheme "file")"},
      {"example.com/a", R"(Get "example.com/a": unsupported protocol scheme "")"},
  };
  for (const auto& c : cases) {
    const auto parsed = net::http::checkRequestUrl(c.url);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(parsed) << c.url << ": " << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed) << c.url;
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

TEST(HttpErrorTexts, ReadLikeGoNetHttp) {
  using net::http::TimeLimit;
  const std::string url = "https://u.example/x";
  const std::chrono::milliseconds limit{1500};
  const struct {
    Error error;
    const char* text;
    ErrorKind kind;
  } cases[] = {
      {net::http::noSuchHostError(url, "u.example"),
       R"(Get "https://u.example/x": dial tcp: lookup u.example: no such host)", ErrorKind::NotFound},
      {net::http::connectionRefusedError(url, "127.0.0.1:9"),
       R"(Get "https://u.example/x": dial tcp 127.0.0.1:9: connect: connection refused)", ErrorKind::Other},
      {net::http::tooManyRedirectsError("/next"), R"(Get "/next": stopped after 10 redirects)", ErrorKind::Other},
      {net::http::tlsError(url, "handshake failure"), R"(Get "https://u.example/x": tls: handshake failure)",
       ErrorKind::Other},
      {net::http::timeoutError(TimeLimit::Connect, url, "10.0.0.1:443", limit, false),
       R"(Get "https://u.example/x": dial tcp 10.0.0.1:443: i/o timeout)", ErrorKind::Timeout},
      {net::http::timeoutError(TimeLimit::TlsHandshake, url, "", limit, false),
       R"(Get "https://u.example/x": net/http: TLS handshake timeout)", ErrorKind::Timeout},
      {net::http::timeoutError(TimeLimit::ResponseHeader, url, "", limit, false),
       R"(Get "https://u.example/x": net/http: timeout awaiting response headers)", ErrorKind::Timeout},
      {net::http::timeoutError(TimeLimit::Total, url, "", limit, false),
       "Get \"https://u.example/x\": timeout: the exchange took longer than 1.5s "
       "(Client.Timeout exceeded while awaiting headers)",
       ErrorKind::Timeout},
      {net::http::timeoutError(TimeLimit::Total, url, "", limit, true),
       "read body: timeout: the exchange took longer than 1.5s (Client.Timeout exceeded)", ErrorKind::Timeout},
      {net::http::timeoutError(TimeLimit::Stall, url, "", limit, true),
       "read body: timeout: no data received for 1.5s", ErrorKind::Timeout},
      {net::http::unexpectedEofError(), "unexpected EOF", ErrorKind::Other},
      {net::http::lowSpeedError(32768, std::chrono::seconds(60)),
       "read body: timeout: fewer than 32768 bytes received in 1m0s", ErrorKind::Timeout},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
  }
}

TEST(HttpRange, TheRangeHeaderAsksForBothEndsOrTheRest) {
  EXPECT_EQ(net::rangeHeaderValue({0, 99}), "bytes=0-99");
  EXPECT_EQ(net::rangeHeaderValue({5, 5}), "bytes=5-5");
  EXPECT_EQ(net::rangeHeaderValue({300000, std::nullopt}), "bytes=300000-");
  EXPECT_EQ(net::rangeHeaderValue({4294967296, 8589934591}), "bytes=4294967296-8589934591");
}

TEST(HttpRange, ContentRangeOfAPartialAnswerOnly) {
  using R = net::ContentRange;
  const struct {
    const char* value;
    std::optional<R> range;
  } cases[] = {
      {"bytes 0-99/1000", R{0, 99, 1000}},
      {"bytes 999-999/1000", R{999, 999, 1000}},
      {"  bytes 10-19/20 ", R{10, 19, 20}},
      {"BYTES 1-2/3", R{1, 2, 3}},
      {"bytes 0-99/*", R{0, 99, -1}},
      {"bytes 4294967296-4294967297/8589934592", R{4294967296, 4294967297, 8589934592}},
      // A 416's form, another unit, and what no server may write.
      {"bytes */1000", std::nullopt},
      {"items 0-99/1000", std::nullopt},
      {"bytes 0-1000/1000", std::nullopt},
      {"bytes 100-99/1000", std::nullopt},
      {"bytes -1-99/1000", std::nullopt},
      {"bytes +0-99/1000", std::nullopt},
      {"bytes 0 -99/1000", std::nullopt},
      {"bytes 0-99/", std::nullopt},
      {"bytes 0-99", std::nullopt},
      {"bytes=0-99/1000", std::nullopt},
      {"bytes 0-99/1000000000000000000000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = net::parseContentRange(c.value);
    ASSERT_EQ(got.has_value(), c.range.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, c.range->first);
    EXPECT_EQ(got->last, c.range->last);
    EXPECT_EQ(got->total, c.range->total);
  }
}

TEST(HttpRange, IfRangeTakesAStrongEntityTagElseTheDate) {
  const std::string date = "Thu, 01 Jan 2026 00:00:00 GMT";
  const struct {
    const char* etag;
    std::string lastModified;
    std::string validator;
  } cases[] = {
      {"\"abc\"", date, "\"abc\""},
      {"\"abc\"", "", "\"abc\""},
      {"W/\"abc\"", date, date},
      {"W/\"abc\"", "", ""},
      {"", date, date},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    net::HttpHead head;
    head.status = 206;
    head.etag = c.etag;
    head.lastModified = c.lastModified;
    EXPECT_EQ(net::ifRangeValidator(head), c.validator) << c.etag << " / " << c.lastModified;
  }
}

// The least rate: 100 bytes in each window of 1 s from the head's arrival.
// Byte counts arrive at moments after the start; the meter is then asked at
// one moment whether the body fell short, and until when it may wait.
TEST(LowSpeedMeter, AWindowThatEndsShortMakesTheBodyTooSlow) {
  using std::chrono::milliseconds;
  struct Arrival {
    int atMs;
    std::size_t bytes;
  };
  const struct {
    const char* name;
    std::vector<Arrival> arrivals;
    int askedAtMs;
    bool tooSlow;
    int deadlineMs;  // of the meter after the arrivals (before the look)
  } cases[] = {
      {"nothing yet, the first window under way", {}, 999, false, 1000},
      {"nothing in the first window", {}, 1000, true, 1000},
      {"a trickle: a byte now and then", {{200, 1}, {500, 1}, {900, 1}}, 1000, true, 1000},
      {"the least rate exactly", {{999, 100}}, 1000, false, 2000},
      {"one byte short of it", {{400, 60}, {999, 39}}, 1000, true, 1000},
      {"enough in each window", {{500, 100}, {1500, 100}, {2500, 100}}, 3000, false, 4000},
      {"enough, then a window without a byte", {{100, 5000}}, 2000, true, 2000},
      {"bytes after a silent window count in their own", {{100, 5000}, {2100, 5000}}, 2200, true, 4000},
      {"the first bytes of a window come late", {{500, 100}, {1999, 100}}, 2000, false, 3000},
      {"a long pause after a satisfied window", {{100, 100}}, 60000, true, 2000},
  };
  const auto start = net::http::LowSpeedMeter::Clock::time_point{} + std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::http::LowSpeedMeter meter(100, milliseconds(1000), start);
    ASSERT_TRUE(meter.active());
    for (const Arrival& a : c.arrivals) meter.add(a.bytes, start + milliseconds(a.atMs));
    EXPECT_EQ(meter.deadline(), start + milliseconds(c.deadlineMs));
    EXPECT_EQ(meter.tooSlow(start + milliseconds(c.askedAtMs)), c.tooSlow);
    // Once short, always short: later bytes do not mend a window that ended.
    if (c.tooSlow) {
      meter.add(100000, start + milliseconds(c.askedAtMs + 1));
      EXPECT_TRUE(meter.tooSlow(start + milliseconds(c.askedAtMs + 1)));
    }
  }
}

TEST(LowSpeedMeter, WithoutBytesOrWindowThereIsNoLimit) {
  const auto start = net::http::LowSpeedMeter::Clock::now();
  for (const auto& meter : {net::http::LowSpeedMeter(), net::http::LowSpeedMeter(0, std::chrono::seconds(1), start),
                            net::http::LowSpeedMeter(100, std::chrono::milliseconds(0), start)}) {
    net::http::LowSpeedMeter m = meter;
    EXPECT_FALSE(m.active());
    EXPECT_FALSE(m.tooSlow(start + std::chrono::hours(10)));
    EXPECT_EQ(m.deadline(), net::http::LowSpeedMeter::Clock::time_point::max());
  }
}

}  // namespace
}  // namespace updater
