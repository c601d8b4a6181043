#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "platform/env.h"
#include "platform/unicode.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace updater {
namespace {

using net::HttpClientSettings;
using testing::fetch;
using testing::Fetched;
using testing::serverLog;
using testing::testBody;
using testing::testServer;
using testing::uniqueToken;

constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                                           "no_proxy"};

bool contains(const std::string& text, std::string_view part) {
  return platform::toLower(text).find(platform::toLower(part)) != std::string::npos;
}

// Settings with one time limit.
HttpClientSettings limited(std::chrono::milliseconds HttpClientSettings::*limit, int ms) {
  HttpClientSettings settings;
  settings.*limit = std::chrono::milliseconds(ms);
  return settings;
}

std::string errorOf(const Fetched& got) {
  return got.status ? std::string("<no error>") : got.status.error().message();
}

// Every test starts without proxy variables (whatever the machine has) and
// leaves them as they were.
std::vector<std::pair<std::string, std::string>> withoutProxies() {
  std::vector<std::pair<std::string, std::string>> values;
  for (const char* name : kProxyVariables) values.emplace_back(name, "");
  return values;
}

class HttpClientTest : public ::testing::Test {
 protected:

  static std::unique_ptr<net::HttpClient> client(HttpClientSettings settings = {}, bool trustTestCa = true) {
    if (trustTestCa) settings.extraCaFile = testing::testCaFile();
    if (settings.totalTimeout.count() == 0) settings.totalTimeout = std::chrono::seconds(30);
    auto made = net::createHttpClient(settings);
    EXPECT_TRUE(made) << made.error().message();
    return made ? std::move(*made) : nullptr;
  }

 private:
  const testing::ScopedEnv noProxies_{withoutProxies()};
};

TEST_F(HttpClientTest, BodiesArriveWholeWithTheirStatedLength) {
  const struct {
    const char* path;
    std::size_t size;
    bool lengthStated;
  } cases[] = {
      {"/ok", 0, true},
      {"/ok", 1, true},
      {"/ok", 700'000, true},
      {"/chunked", 0, false},
      {"/chunked", 10, false},
      {"/chunked", 300'001, false},
      {"/close", 0, false},
      {"/close", 12'345, false},
  };
  auto http = client();
  ASSERT_TRUE(http);
  for (const std::string& base : {testServer().http, testServer().https}) {
    for (const auto& c : cases) {
      const std::string url = base + c.path + "?size=" + std::to_string(c.size);
      SCOPED_TRACE(url);
      const Fetched got = fetch(*http, url);
      ASSERT_TRUE(got.status) << errorOf(got);
      ASSERT_EQ(got.heads.size(), 1u);
      EXPECT_EQ(got.heads[0].status, 200);
      EXPECT_EQ(got.heads[0].contentLength, c.lengthStated ? static_cast<std::int64_t>(c.size) : -1);
      EXPECT_TRUE(got.body == testBody(c.size)) << "body of " << got.body.size() << " bytes differs";
      for (std::size_t piece : got.pieces) {
        EXPECT_GT(piece, 0u);
        EXPECT_LE(piece, net::kHttpBodyBuffer);
      }
    }
  }
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesWithTheirHeads) {
  const struct {
    int status;
    std::int64_t length;
    const char* body;
  } cases[] = {
      {404, 14, "404 Not Found\n"},
      {403, 14, "403 Forbidden\n"},
      {500, 26, "500 Internal Server Error\n"},
      {204, 0, ""},
      {418, 17, "418 I'm a Teapot\n"},
  };
  auto http = client();
  ASSERT_TRUE(http);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const Fetched got = fetch(*http, testServer().http + "/status/" + std::to_string(c.status));
    ASSERT_TRUE(got.status) << errorOf(got);
    ASSERT_EQ(got.heads.size(), 1u);
    EXPECT_EQ(got.heads[0].status, c.status);
    EXPECT_EQ(got.heads[0].contentLength, c.length);
    EXPECT_EQ(got.body, c.body);
    EXPECT_FALSE(net::httpStatusText(c.status).empty());
  }
}

TEST_F(HttpClientTest, FollowsTenRedirectsWithTheUserAgentOnEveryHop) {
  auto http = client();
  ASSERT_TRUE(http);
  for (int hops : {1, 3, 10}) {
    SCOPED_TRACE(hops);
    const std::string token = uniqueToken();
    const Fetched got = fetch(*http, testServer().http + "/redirect/" + std::to_string(hops) +
                                         "?to=%2Fok%3Fsize%3D50%26t%3D" + token + "&t=" + token);
    ASSERT_TRUE(got.status) << errorOf(got);
    ASSERT_EQ(got.heads.size(), 1u) << "the head of the final response only";
    EXPECT_EQ(got.heads[0].status, 200);
    EXPECT_EQ(got.body, testBody(50));
    const auto log = serverLog(token);
    ASSERT_EQ(log.size(), static_cast<std::size_t>(hops + 1));
    for (const auto& request : log) {
      EXPECT_EQ(request.header("User-Agent"), std::vector<std::string>{std::string(net::kHttpUserAgent)})
          << request.target;
    }
    EXPECT_EQ(log.back().path, "/ok");
  }
}

TEST_F(HttpClientTest, RefusesAnEleventhRedirect) {
  auto http = client();
  ASSERT_TRUE(http);
  const std::string token = uniqueToken();
  const Fetched got =
      fetch(*http, testServer().http + "/redirect/11?to=%2Fok%3Ft%3D" + token + "&t=" + token);
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(contains(errorOf(got), "stopped after 10 redirects")) << errorOf(got);
  EXPECT_TRUE(got.heads.empty());
  const auto log = serverLog(token);
  EXPECT_EQ(log.size(), 11u);
  for (const auto& request : log) EXPECT_NE(request.path, "/ok");
}

// Once a request went out over TLS, a redirect cannot take it back to plain
// HTTP: the http listener never sees the request. An https to https
// redirect and an http to https one are followed as before.
TEST_F(HttpClientTest, ARedirectFromHttpsToHttpIsRefusedBeforeItIsFollowed) {
  auto http = client();
  ASSERT_TRUE(http);
  const std::string token = uniqueToken();
  const std::string plain = testServer().http + "/ok?size=10&t=" + token;
  const std::string escaped = "http%3A%2F%2F127.0.0.1%3A" + testServer().httpPort + "%2Fok%3Fsize%3D10%26t%3D" + token;
  const Fetched refused = fetch(*http, testServer().https + "/redirect/2?to=" + escaped + "&t=" + token);
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(errorOf(refused), "Get \"" + plain + "\": redirect from https to http refused");
  EXPECT_TRUE(refused.heads.empty());
  auto log = serverLog(token);
  ASSERT_EQ(log.size(), 2u);
  for (const auto& request : log) EXPECT_EQ(request.listener, "https") << request.target;

  const std::string secure = "https%3A%2F%2Flocalhost%3A" + testServer().httpsPort + "%2Fok%3Fsize%3D10%26t%3D" + token;
  for (const std::string& from : {testServer().https, testServer().http}) {
    SCOPED_TRACE(from);
    const Fetched followed = fetch(*http, from + "/redirect/1?to=" + secure + "&t=" + token);
    ASSERT_TRUE(followed.status) << errorOf(followed);
    EXPECT_EQ(followed.body, testBody(10));
  }
  for (const auto& request : serverLog(token)) {
    if (request.path == "/ok") {
      EXPECT_EQ(request.listener, "https") << "nothing reached /ok over plain HTTP";
    }
  }
}

// The password of a URL stays out of the client's errors.
TEST_F(HttpClientTest, ErrorsShowNoPasswordOfTheUrl) {
  auto http = client();
  ASSERT_TRUE(http);
  const std::string url = "http://user:secret@127.0.0.1:" + testServer().closedPort + "/x";
  const Fetched got = fetch(*http, url);
  ASSERT_FALSE(got.status);
  EXPECT_EQ(errorOf(got).find("secret"), std::string::npos) << errorOf(got);
  EXPECT_TRUE(contains(errorOf(got), "user:***@127.0.0.1")) << errorOf(got);
}

TEST_F(HttpClientTest, FailingServerIsSeenOnceThenServes) {
  auto http = client();
  ASSERT_TRUE(http);
  const std::string token = uniqueToken();
  const std::string url = testServer().http + "/fail?times=2&status=503&size=20&t=" + token;
  const int expected[] = {503, 503, 200};
  for (int status : expected) {
    const Fetched got = fetch(*http, url);
    ASSERT_TRUE(got.status) << errorOf(got);
    ASSERT_EQ(got.heads.size(), 1u);
    EXPECT_EQ(got.heads[0].status, status);
    if (status == 200) {
      EXPECT_EQ(got.body, testBody(20));
    }
  }
  EXPECT_EQ(serverLog(token).size(), 3u);
}

TEST_F(HttpClientTest, SlowBodyArrivesWhole) {
  HttpClientSettings settings;
  settings.stallTimeout = std::chrono::seconds(2);
  auto http = client(settings);
  ASSERT_TRUE(http);
  const Fetched got = fetch(*http, testServer().http + "/slow?size=3000&chunk=500&delay_ms=150");
  ASSERT_TRUE(got.status) << errorOf(got);
  EXPECT_EQ(got.body, testBody(3000));
  EXPECT_GE(got.pieces.size(), 2u) << "the pieces come as they arrive";
}

TEST_F(HttpClientTest, TimeLimitsEndSilentServers) {
  const struct {
    const char* name;
    const char* path;
    HttpClientSettings settings;
    bool headDelivered;
    const char* text;
  } cases[] = {
      {"stalled body", "/stall?size=5000&after=1000", limited(&HttpClientSettings::stallTimeout, 1000), true,
       "no data received"},
      {"no response headers", "/hang", limited(&HttpClientSettings::responseHeaderTimeout, 1000), false,
       "awaiting response headers"},
      {"whole exchange, no head", "/hang", limited(&HttpClientSettings::totalTimeout, 1500), false,
       "Client.Timeout"},
      {"whole exchange, body", "/stall?size=5000&after=10", limited(&HttpClientSettings::totalTimeout, 1500), true,
       "Client.Timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = client(c.settings);
    ASSERT_TRUE(http);
    const auto start = std::chrono::steady_clock::now();
    const Fetched got = fetch(*http, testServer().http + c.path);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.status);
    EXPECT_TRUE(contains(errorOf(got), "timeout")) << errorOf(got);
    EXPECT_TRUE(contains(errorOf(got), c.text)) << errorOf(got);
    EXPECT_EQ(got.status.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(got.heads.size(), c.headDelivered ? 1u : 0u);
    EXPECT_LT(took, std::chrono::seconds(10)) << "the limit ended the exchange, not the server";
  }
}

// The least rate ends a body that trickles, which the stall limit never
// would, and lets every body through that keeps it, however it comes.
TEST_F(HttpClientTest, TheLowSpeedLimitEndsATrickleAlone) {
  HttpClientSettings settings;
  settings.stallTimeout = std::chrono::seconds(20);
  settings.lowSpeedBytes = 4096;
  settings.lowSpeedWindow = std::chrono::milliseconds(400);
  const struct {
    const char* name;
    std::string url;
    std::size_t size;
    bool tooSlow;
  } cases[] = {
      {"a trickle from the first byte", testServer().http + "/ok?size=100000&trickle=50", 100000, true},
      {"a trickle after a fast start", testServer().http + "/ok?size=100000&trickle=50&trickle_after=60000", 100000,
       true},
      {"a trickle over TLS", testServer().https + "/ok?size=100000&trickle=50&trickle_after=1000", 100000, true},
      {"a trickle without a length", testServer().http + "/ok?size=100000&trickle=50&length=none", 100000, true},
      {"slow pieces above the rate", testServer().http + "/slow?size=30000&chunk=5000&delay_ms=150", 30000, false},
      {"a large body at full speed", testServer().http + "/ok?size=3000000", 3000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = client(settings);
    ASSERT_TRUE(http);
    const auto start = std::chrono::steady_clock::now();
    const Fetched got = fetch(*http, c.url);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10)) << "the limit ended the exchange, not the server";
    ASSERT_EQ(got.heads.size(), 1u);
    if (!c.tooSlow) {
      ASSERT_TRUE(got.status) << errorOf(got);
      EXPECT_TRUE(got.body == testBody(c.size)) << "the body differs";
      continue;
    }
    ASSERT_FALSE(got.status);
    EXPECT_EQ(errorOf(got), "read body: timeout: fewer than 4096 bytes received in 400ms");
    EXPECT_EQ(got.status.error().kind(), ErrorKind::Timeout);
    EXPECT_TRUE(got.body == testBody(got.body.size())) << "what came is the body's start";
    EXPECT_LT(got.body.size(), c.size);
  }
}

TEST_F(HttpClientTest, HandlerErrorsComeBackUnchangedAndStopTheTransfer) {
  auto http = client();
  ASSERT_TRUE(http);
  const std::string url = testServer().http + "/ok?size=3000000";
  {
    int dataCalls = 0;
    const auto result = http->get(
        url, [](const net::HttpHead&) -> Status { return fail(Error("disk full", ErrorKind::AccessDenied)); },
        [&](std::string_view) -> Status {
          ++dataCalls;
          return {};
        });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "disk full");
    EXPECT_EQ(result.error().kind(), ErrorKind::AccessDenied);
    EXPECT_EQ(dataCalls, 0);
  }
  {
    int dataCalls = 0;
    const auto result = http->get(
        url, [](const net::HttpHead&) -> Status { return {}; },
        [&](std::string_view) -> Status {
          ++dataCalls;
          return fail(Error::wrap("write", Error("no space left")));
        });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "write: no space left");
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->message(), "no space left");
    EXPECT_EQ(dataCalls, 1);
  }
  // The client serves the next request as usual.
  const Fetched got = fetch(*http, testServer().http + "/ok?size=10");
  ASSERT_TRUE(got.status) << errorOf(got);
  EXPECT_EQ(got.body, testBody(10));
}

TEST_F(HttpClientTest, NetworkFailuresReadLikeGo) {
  const std::string unresolvable = "http://updates.kaldo.invalid/latest.json";
  const std::string closed = "http://127.0.0.1:" + testServer().closedPort + "/x";
  const struct {
    std::string url;
    std::vector<std::string> parts;
  } cases[] = {
      {unresolvable, {"Get \"" + unresolvable + "\": ", "lookup updates.kaldo.invalid", "no such host"}},
      {closed, {"Get \"" + closed + "\": ", "connect:", "refused"}},
  };
  auto http = client();
  ASSERT_TRUE(http);
  for (const auto& c : cases) {
    const Fetched got = fetch(*http, c.url);
    ASSERT_FALSE(got.status) << c.url;
    for (const auto& part : c.parts) EXPECT_TRUE(contains(errorOf(got), part)) << errorOf(got) << " / " << part;
    EXPECT_TRUE(got.heads.empty());
  }
}

TEST_F(HttpClientTest, VerifiesCertificates) {
  const struct {
    const char* name;
    std::string url;
    bool trustTestCa;
    bool accepted;
  } cases[] = {
      {"test authority trusted", testServer().https + "/ok?size=5", true, true},
      {"test authority not trusted", testServer().https + "/ok?size=5", false, false},
      {"self-signed", testServer().httpsUntrusted + "/ok?size=5", true, false},
      {"self-signed, nothing extra trusted", testServer().httpsUntrusted + "/ok?size=5", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = client({}, c.trustTestCa);
    ASSERT_TRUE(http);
    const Fetched got = fetch(*http, c.url);
    if (c.accepted) {
      ASSERT_TRUE(got.status) << errorOf(got);
      EXPECT_EQ(got.body, testBody(5));
    } else {
      ASSERT_FALSE(got.status);
      EXPECT_EQ(errorOf(got).rfind("Get \"" + c.url + "\": tls: ", 0), 0u) << errorOf(got);
      EXPECT_TRUE(got.heads.empty());
    }
  }
}

TEST_F(HttpClientTest, ProxiesFromTheEnvironment) {
  // A made-up name only the proxy can reach (it takes every name for 127.0.0.1).
  const std::string httpsUrl = "https://updates.kaldo.test:" + testServer().httpsPort + "/ok?size=40&t=";
  const std::string httpUrl = "http://updates.kaldo.test:" + testServer().httpPort + "/ok?size=40&t=";
  const struct {
    const char* name;
    std::string url;
    std::vector<std::pair<const char*, std::string>> env;
    bool viaProxy;
  } cases[] = {
      {"CONNECT tunnel for https", httpsUrl, {{"HTTPS_PROXY", testServer().proxy}}, true},
      {"lower case, without a scheme", httpsUrl, {{"https_proxy", testServer().proxy.substr(7)}}, true},
      {"forwarded http", httpUrl, {{"HTTP_PROXY", testServer().proxy}}, true},
      {"NO_PROXY honoured", httpUrl, {{"HTTP_PROXY", testServer().proxy}, {"NO_PROXY", "localhost,.kaldo.test"}},
       false},
      {"no https proxy from HTTP_PROXY", httpsUrl, {{"HTTP_PROXY", testServer().proxy}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kProxyVariables) platform::setEnv(name, "");
    for (const auto& [name, value] : c.env) platform::setEnv(name, value);
    auto http = client();
    ASSERT_TRUE(http);
    const std::string token = uniqueToken();
    const Fetched got = fetch(*http, c.url + token);
    if (!c.viaProxy) {
      ASSERT_FALSE(got.status);
      EXPECT_TRUE(contains(errorOf(got), "no such host")) << errorOf(got);
      EXPECT_TRUE(serverLog(token).empty());
      continue;
    }
    ASSERT_TRUE(got.status) << errorOf(got);
    EXPECT_EQ(got.body, testBody(40));
    const auto log = serverLog(token);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].viaProxy);
    EXPECT_EQ(log[0].header("Host"), std::vector<std::string>{c.url.substr(c.url.find("updates"), c.url.find("/ok") -
                                                                                          c.url.find("updates"))});
    EXPECT_EQ(log[0].header("User-Agent"), std::vector<std::string>{std::string(net::kHttpUserAgent)});
  }
}

TEST_F(HttpClientTest, ProxyCredentialsGoToTheProxyAlone) {
  const std::string host = "creds-" + uniqueToken() + ".kaldo.test";
  const std::string httpUrl = "http://" + host + ":" + testServer().httpPort + "/ok?size=30&t=";
  const std::string httpsUrl = "https://" + host + ":" + testServer().httpsPort + "/ok?size=30&t=";
  const std::string directUrl = testServer().http + "/ok?size=30&t=";
  const std::string withCredentials = testing::proxyAuthWithCredentials();
  const std::string wrongPassword = "http://kaldo:wrong@127.0.0.1:" + testServer().proxyAuthPort;
  const std::string expected = net::proxyAuthorization(withCredentials).value_or("<none>");
  ASSERT_EQ(expected, "Basic a2FsZG86cGE6c3NAd29yZA==");  // kaldo:pa:ss@word
  enum class Outcome { Ok, Status407, Refused };
  // Wine's WinHTTP sends no credentials with a CONNECT and reads past the
  // proxy's 407 into the TLS handshake. Windows' answers the 407 with the
  // credentials handed to it (answerProxyChallenge); Wine can only show that
  // they never reach the server.
  const Outcome tunnelWithCredentials = testing::underWine() ? Outcome::Refused : Outcome::Ok;
  const struct {
    const char* name;
    std::string url;
    std::vector<std::pair<const char*, std::string>> env;
    Outcome outcome;
  } cases[] = {
      {"plain request with credentials", httpUrl, {{"HTTP_PROXY", withCredentials}}, Outcome::Ok},
      {"plain request without them", httpUrl, {{"HTTP_PROXY", testServer().proxyAuth}}, Outcome::Status407},
      {"plain request with a wrong password", httpUrl, {{"HTTP_PROXY", wrongPassword}}, Outcome::Status407},
      {"tunnel with credentials", httpsUrl, {{"HTTPS_PROXY", withCredentials}}, tunnelWithCredentials},
      {"tunnel without them", httpsUrl, {{"HTTPS_PROXY", testServer().proxyAuth}}, Outcome::Refused},
      {"direct by NO_PROXY", directUrl, {{"HTTP_PROXY", withCredentials}, {"NO_PROXY", "127.0.0.1"}}, Outcome::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kProxyVariables) platform::setEnv(name, "");
    for (const auto& [name, value] : c.env) platform::setEnv(name, value);
    std::vector<std::string> routes;
    HttpClientSettings settings;
    settings.routeLog = [&routes](const std::string& line) { routes.push_back(line); };
    auto http = client(settings);
    ASSERT_TRUE(http);
    const std::string token = uniqueToken();
    const Fetched got = fetch(*http, c.url + token);
    for (const std::string& line : routes) {
      EXPECT_FALSE(contains(line, "pa:ss") || contains(line, "pa%3Ass") || contains(line, "kaldo:")) << line;
    }
    const auto log = serverLog(token);
    const auto connects = testing::connectLog(host);
    switch (c.outcome) {
      case Outcome::Ok:
        ASSERT_TRUE(got.status) << errorOf(got);
        ASSERT_EQ(got.heads.size(), 1u);
        EXPECT_EQ(got.heads[0].status, 200);
        EXPECT_EQ(got.body, testBody(30));
        break;
      case Outcome::Status407:
        // The proxy's answer is the final one, as any other status.
        ASSERT_TRUE(got.status) << errorOf(got);
        ASSERT_EQ(got.heads.size(), 1u);
        EXPECT_EQ(got.heads[0].status, 407);
        break;
      case Outcome::Refused:
        ASSERT_FALSE(got.status);
        EXPECT_TRUE(got.heads.empty());
        break;
    }
    if (c.url == httpUrl) {
      // The plain request is the proxy's to answer: it carries the header.
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].listener, "proxy_auth");
      EXPECT_EQ(log[0].status, c.outcome == Outcome::Ok ? std::nullopt : std::optional<int>(407));
      if (c.outcome == Outcome::Ok) {
        EXPECT_EQ(log[0].header("Proxy-Authorization"), std::vector<std::string>{expected});
      }
    } else if (c.url == httpsUrl) {
      ASSERT_FALSE(connects.empty());
      EXPECT_EQ(connects.back().listener, "proxy_auth");
      if (c.outcome == Outcome::Ok) {
        EXPECT_EQ(connects.back().header("Proxy-Authorization"), std::vector<std::string>{expected});
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].listener, "https");
      } else {
        EXPECT_EQ(connects.back().status, std::optional<int>(407));
        if (!testing::underWine()) {
          EXPECT_TRUE(contains(errorOf(got), "407 Proxy Authentication Required")) << errorOf(got);
        }
        EXPECT_TRUE(log.empty());
      }
    } else {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].listener, "http");
    }
    // Whatever reached the server itself never carries the proxy's credentials.
    for (const auto& request : log) {
      if (request.listener == "http" || request.listener == "https") {
        EXPECT_TRUE(request.header("Proxy-Authorization").empty()) << request.listener;
      }
    }
  }
}

TEST_F(HttpClientTest, EveryHopsRouteIsLoggedWithoutCredentials) {
  // From a name only the proxy reaches to the loopback address, which never
  // goes through a proxy.
  const std::string token = uniqueToken();
  const std::string target = testServer().http + "/ok?size=3&t=" + token;
  const std::string start = "http://hops.kaldo.test:" + testServer().httpPort + "/redirect/1?to=" + testServer().http +
                            "/ok%3Fsize=3%26t=" + token;
  platform::setEnv("HTTP_PROXY", "http://kaldo:pa%3Ass%40word@127.0.0.1:" + testServer().proxyPort);
  std::vector<std::string> routes;
  HttpClientSettings settings;
  settings.routeLog = [&routes](const std::string& line) { routes.push_back(line); };
  auto http = client(settings);
  ASSERT_TRUE(http);
  const Fetched got = fetch(*http, start);
  ASSERT_TRUE(got.status) << errorOf(got);
  EXPECT_EQ(routes, (std::vector<std::string>{
                        "Proxy for " + start + ": " + testServer().proxy + " (environment)",
                        "Proxy for " + target + ": direct (loopback host)",
                    }));
  const auto log = serverLog(token);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].viaProxy);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAlsoForRedirects) {
  const std::string token = uniqueToken();
  const std::string ftpHere = "ftp://127.0.0.1:" + testServer().httpPort + "/ok?t=" + token;
  const std::string upperFtp = "FTP://127.0.0.1:" + testServer().httpPort + "/ok?t=" + token;
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {ftpHere, "Get \"" + ftpHere + "\": unsupported protocol scheme \"ftp\""},
      {upperFtp, "Get \"" + upperFtp + "\": unsupported protocol scheme \"ftp\""},
      {testServer().http + "/redirect/1?to=ftp%3A%2F%2F127.0.0.1%2Fx", "unsupported protocol scheme \"ftp\""},
  };
  auto http = client();
  ASSERT_TRUE(http);
  for (const auto& c : cases) {
    const Fetched got = fetch(*http, c.url);
    ASSERT_FALSE(got.status) << c.url;
    EXPECT_TRUE(contains(errorOf(got), c.error)) << errorOf(got);
    EXPECT_TRUE(got.heads.empty());
  }
  EXPECT_TRUE(serverLog(token).empty()) << "nothing reached the server";
}

TEST_F(HttpClientTest, SendsTheUserAgentAndNothingElse) {
  auto http = client();
  ASSERT_TRUE(http);
  for (const std::string& base : {testServer().http, testServer().https}) {
    SCOPED_TRACE(base);
    const std::string token = uniqueToken();
    const Fetched got = fetch(*http, base + "/headers?t=" + token);
    ASSERT_TRUE(got.status) << errorOf(got);
    const auto log = serverLog(token);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].header("User-Agent"), std::vector<std::string>{std::string(net::kHttpUserAgent)});
    EXPECT_TRUE(log[0].header("Accept").empty());
    for (const auto& [name, value] : log[0].headers) {
      const std::string lower = platform::toLower(name);
      EXPECT_TRUE(lower == "host" || lower == "user-agent" || lower == "connection") << name << ": " << value;
    }
  }
}

// Range and If-Range go with every request of the exchange, and the final
// head tells what came: directly, over TLS, after redirects, forwarded by the
// proxy and through its tunnel.
TEST_F(HttpClientTest, RangeHeadersGoWithEveryRequestAndTheHeadTellsTheRange) {
  const std::string etag = "\"ok-1000-v0\"";
  const std::string date = "Thu, 01 Jan 2026 00:00:00 GMT";
  const struct {
    const char* name;
    std::optional<net::ByteRange> range;
    std::string ifRange;
    int status;
    std::string contentRange;
    std::size_t offset;
    std::size_t size;
  } requests[] = {
      {"both ends", net::ByteRange{100, 199}, "", 206, "bytes 100-199/1000", 100, 100},
      {"the rest while the tag matches", net::ByteRange{990, std::nullopt}, etag, 206, "bytes 990-999/1000", 990, 10},
      {"while the date matches", net::ByteRange{0, 9}, date, 206, "bytes 0-9/1000", 0, 10},
      {"another tag gets the whole", net::ByteRange{0, 9}, "\"ok-1000-v9\"", 200, "", 0, 1000},
      {"no range", std::nullopt, "", 200, "", 0, 1000},
      {"a validator without a range is not sent", std::nullopt, etag, 200, "", 0, 1000},
  };
  const std::string viaProxy = "ranges.kaldo.test";
  const struct {
    const char* name;
    std::string base;
    bool redirected;
    std::pair<const char*, std::string> proxy;
  } routes[] = {
      {"http", testServer().http, false, {}},
      {"https", testServer().https, false, {}},
      {"two redirects", testServer().http, true, {}},
      {"forwarded by the proxy", "http://" + viaProxy + ":" + testServer().httpPort, false,
       {"HTTP_PROXY", testServer().proxy}},
      {"tunnelled through the proxy", "https://" + viaProxy + ":" + testServer().httpsPort, false,
       {"HTTPS_PROXY", testServer().proxy}},
  };
  for (const auto& route : routes) {
    for (const char* name : kProxyVariables) platform::setEnv(name, "");
    if (route.proxy.first != nullptr) platform::setEnv(route.proxy.first, route.proxy.second);
    auto http = client();
    ASSERT_TRUE(http);
    for (const auto& r : requests) {
      SCOPED_TRACE(std::string(route.name) + ", " + r.name);
      const std::string token = uniqueToken();
      const std::string url = route.redirected ? route.base + "/redirect/2?to=%2Fok%3Fsize%3D1000%26t%3D" + token +
                                                     "&t=" + token
                                               : route.base + "/ok?size=1000&t=" + token;
      const Fetched got = fetch(*http, url, {r.range, r.ifRange});
      ASSERT_TRUE(got.status) << errorOf(got);
      ASSERT_EQ(got.heads.size(), 1u);
      const net::HttpHead& head = got.heads[0];
      EXPECT_EQ(head.status, r.status);
      EXPECT_EQ(head.contentRange, r.contentRange);
      EXPECT_EQ(head.contentLength, static_cast<std::int64_t>(r.size));
      EXPECT_EQ(head.etag, etag);
      EXPECT_EQ(head.lastModified, date);
      EXPECT_TRUE(got.body == testBody(r.size, r.offset)) << "body of " << got.body.size() << " bytes differs";

      const auto log = serverLog(token);
      ASSERT_EQ(log.size(), route.redirected ? 3u : 1u);
      const auto expectedRange =
          r.range ? std::vector<std::string>{net::rangeHeaderValue(*r.range)} : std::vector<std::string>{};
      const auto expectedIfRange =
          r.range && !r.ifRange.empty() ? std::vector<std::string>{r.ifRange} : std::vector<std::string>{};
      for (const auto& request : log) {
        EXPECT_EQ(request.header("Range"), expectedRange) << request.target;
        EXPECT_EQ(request.header("If-Range"), expectedIfRange) << request.target;
        EXPECT_EQ(request.viaProxy, route.proxy.first != nullptr) << request.target;
      }
      EXPECT_EQ(log.back().reply, r.status);
    }
  }
}

// The range headers belong to their exchange: the next plain request of the
// same client goes without them, on the connection kept from before.
TEST_F(HttpClientTest, RangesLeaveTheNextRequestPlainAndKeepTheConnection) {
  auto http = client();
  ASSERT_TRUE(http);
  const std::string token = uniqueToken();
  const std::string url = testServer().http + "/ok?size=5000&t=" + token;
  const Fetched first = fetch(*http, url, {net::ByteRange{0, 999}, "\"ok-5000-v0\""});
  const Fetched plain = fetch(*http, url);
  const Fetched rest = fetch(*http, url, {net::ByteRange{1000, std::nullopt}, "\"ok-5000-v0\""});
  for (const Fetched* got : {&first, &plain, &rest}) ASSERT_TRUE(got->status) << errorOf(*got);
  EXPECT_EQ(first.body + rest.body, plain.body);
  EXPECT_EQ(plain.body, testBody(5000));
  const auto log = serverLog(token);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].header("Range"), std::vector<std::string>{"bytes=0-999"});
  EXPECT_TRUE(log[1].header("Range").empty());
  EXPECT_TRUE(log[1].header("If-Range").empty());
  EXPECT_EQ(log[2].header("Range"), std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(log[1].clientPort, log[0].clientPort) << "a new connection for the plain request";
  EXPECT_EQ(log[2].clientPort, log[0].clientPort) << "a new connection for the second range";
}

TEST_F(HttpClientTest, ServesFilesOfTestSandboxesOnly) {
  testing::Sandbox box;
  const std::string file = box.path({"manifest.json"});
  testing::writeText(file, "{\"version\": \"1.1\"}");
  const Fetched served = fetch(testing::fsUrl(file));
  ASSERT_TRUE(served.status) << errorOf(served);
  ASSERT_EQ(served.heads.size(), 1u);
  EXPECT_EQ(served.heads[0].status, 200);
  EXPECT_EQ(served.body, "{\"version\": \"1.1\"}");

  const Fetched refused = fetch(testing::fsUrl(testing::besideTestProgram({"http_test_ca.pem"})));
  ASSERT_TRUE(refused.status) << errorOf(refused);
  ASSERT_EQ(refused.heads.size(), 1u);
  EXPECT_EQ(refused.heads[0].status, 403);
}

}  // namespace
}  // namespace updater
