#include "net/proxy_route.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/url.h"

namespace updater {
namespace {

using net::ProxyRoute;
using net::SystemProxyConfig;

net::EnvReader envOf(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyFromList, TheEntryForTheSchemeOrTheOneForAll) {
  const struct {
    const char* list;
    const char* scheme;
    std::optional<std::string> proxy;
  } cases[] = {
      {"proxy:3128", "http", "http://proxy:3128"},
      {"proxy:3128", "https", "http://proxy:3128"},
      {"http://proxy:3128/", "https", "http://proxy:3128"},
      {"http=web:80;https=secure:443", "http", "http://web:80"},
      {"http=web:80;https=secure:443", "https", "http://secure:443"},
      {"HTTPS=secure:443", "https", "http://secure:443"},
      {"http=web:80", "https", std::nullopt},
      {"ftp=files:21;socks=sock:1080", "http", std::nullopt},
      {"first:1; second:2", "http", "http://first:1"},
      {"10.0.0.1:8080 10.0.0.2:8080", "https", "http://10.0.0.1:8080"},
      {"[2001:db8::1]:3128", "http", "http://[2001:db8::1]:3128"},
      // Only plain HTTP proxies are spoken to.
      {"socks://sock:1080;plain:3128", "http", "http://plain:3128"},
      {"https://tls-proxy:443", "https", std::nullopt},
      // A proxy list never carries credentials; one that does is not used.
      {"user:pw@proxy:3128", "http", std::nullopt},
      {"", "http", std::nullopt},
      {" ; ;", "http", std::nullopt},
      {"bad host:1", "http", "http://bad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::proxyFromList(c.list, c.scheme), c.proxy) << c.list << " for " << c.scheme;
  }
}

TEST(BypassList, LocalWildcardsSchemesAndPorts) {
  const struct {
    const char* list;
    const char* url;
    bool bypassed;
  } cases[] = {
      {"<local>", "http://intranet/x", true},
      {"<local>", "http://updates.example.com/x", false},
      {"<local>", "http://10.1.2.3/x", false},
      {"<LOCAL>", "http://INTRANET:8080/x", true},
      {"*.corp.example", "https://files.corp.example/x", true},
      {"*.corp.example", "https://corp.example/x", false},
      {"*.corp.example", "https://files.corp.example.evil.test/x", false},
      {"UPDATES.example.com", "https://updates.example.com/x", true},
      {"updates.example.com", "https://updates.example.com.evil.test/x", false},
      {"10.*", "http://10.20.30.40/x", true},
      {"10.*", "http://110.20.30.40/x", false},
      {"*example*", "http://www.example.org/", true},
      {"https://*.corp.example", "https://a.corp.example/", true},
      {"https://*.corp.example", "http://a.corp.example/", false},
      {"*.corp.example:8443", "https://a.corp.example:8443/", true},
      {"*.corp.example:8443", "https://a.corp.example/", false},
      {"*.corp.example:443", "https://a.corp.example/", true},
      {"[2001:db8::1]", "http://[2001:db8::1]:81/", true},
      {"<-loopback>;other.test", "http://intranet/", false},
      {"a.test; b.test,c.test\tintranet.test", "http://intranet.test/", true},
      {"", "http://intranet/", false},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(net::bypassListMatches(c.list, *url), c.bypassed) << c.list << " for " << c.url;
  }
}

TEST(ProxyCredentials, BasicFromTheDecodedUserAndPassword) {
  const struct {
    const char* proxy;
    std::optional<std::string> userAndPassword;  // what the header's base64 holds
  } cases[] = {
      {"http://kaldo:pa%3Ass%40word@proxy:3128", "kaldo:pa:ss@word"},
      {"http://user%20name:p%C3%A4ss@proxy:3128", "user name:p\xC3\xA4ss"},
      {"http://onlyuser@proxy:3128", "onlyuser:"},
      {"http://user:@proxy:3128", "user:"},
      {"http://proxy:3128", std::nullopt},
      {"proxy:3128", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    const auto header = net::proxyAuthorization(c.proxy);
    if (!c.userAndPassword) {
      EXPECT_FALSE(header);
      EXPECT_FALSE(net::proxyCredentials(c.proxy));
      continue;
    }
    ASSERT_TRUE(header);
    ASSERT_EQ(header->rfind("Basic ", 0), 0u) << *header;
    auto decoded = base64Decode(header->substr(6));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *c.userAndPassword);
  }
}

TEST(ProxyRouteFromTheEnvironment, RouteAndItsLogLineWithoutCredentials) {
  const std::string proxy = "http://kaldo:pa%3Ass%40word@proxy.test:3128";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    std::optional<std::string> line;  // nullopt: the environment has no say
  } cases[] = {
      {"https proxy", {{"HTTPS_PROXY", proxy}}, "https://updates.test/latest.json",
       "Proxy for https://updates.test/latest.json: http://proxy.test:3128 (environment)"},
      {"http proxy for http only", {{"HTTP_PROXY", proxy}}, "https://updates.test/a", std::nullopt},
      {"NO_PROXY", {{"HTTP_PROXY", proxy}, {"NO_PROXY", ".test"}}, "http://updates.test/a",
       "Proxy for http://updates.test/a: direct (environment: NO_PROXY)"},
      {"NO_PROXY alone", {{"NO_PROXY", "*"}}, "http://updates.test/a", std::nullopt},
      {"loopback whatever is set", {{"HTTP_PROXY", proxy}}, "http://127.0.0.1:81/a",
       "Proxy for http://127.0.0.1:81/a: direct (loopback host)"},
      {"loopback with nothing set", {}, "http://localhost/a", "Proxy for http://localhost/a: direct (loopback host)"},
      {"nothing set", {}, "http://updates.test/a", std::nullopt},
      {"the URL's own password", {{"HTTP_PROXY", proxy}}, "http://vendor:s3cret@updates.test/a",
       "Proxy for http://vendor:***@updates.test/a: http://proxy.test:3128 (environment)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto route = net::environmentRoute(c.url, envOf(c.env));
    if (!c.line) {
      EXPECT_FALSE(route) << (route ? net::describeRoute(c.url, *route) : "");
      continue;
    }
    ASSERT_TRUE(route);
    EXPECT_EQ(net::describeRoute(c.url, *route), *c.line);
  }
  // The route itself keeps the credentials, for the proxy.
  const auto route = net::environmentRoute("https://updates.test/", envOf({{"https_proxy", proxy}}));
  ASSERT_TRUE(route);
  EXPECT_EQ(route->proxy, proxy);
}

// Windows' settings as a test states them; counts how often each is read.
class FakeSystemProxy : public net::SystemProxySettings {
 public:
  struct State {
    Expected<SystemProxyConfig> user = SystemProxyConfig{};
    // host -> the script's answer; a host not listed makes the script fail.
    std::map<std::string, std::string> script;
    std::optional<SystemProxyConfig> machine;
    int userReads = 0;
    int scriptRuns = 0;
    int machineReads = 0;
    std::vector<std::string> scriptUrls;  // what the script was asked about
  };
  explicit FakeSystemProxy(State& state) : state_(state) {}

  Expected<SystemProxyConfig> userSettings() override {
    ++state_.userReads;
    return state_.user;
  }
  Expected<std::string> scriptProxyFor(std::string_view url, const SystemProxyConfig&) override {
    ++state_.scriptRuns;
    state_.scriptUrls.emplace_back(url);
    auto parsed = parseUrl(url);
    if (!parsed) return fail(parsed.error());
    const auto it = state_.script.find(parsed->hostname());
    if (it == state_.script.end()) return fail(std::string("automatic detection: no script found"));
    return it->second;
  }
  std::optional<SystemProxyConfig> machineDefault() override {
    ++state_.machineReads;
    return state_.machine;
  }

 private:
  State& state_;
};

SystemProxyConfig fixed(std::string proxy, std::string bypass = {}) {
  SystemProxyConfig c;
  c.proxy = std::move(proxy);
  c.bypass = std::move(bypass);
  return c;
}

SystemProxyConfig script(bool autoDetect, std::string url, std::string proxy = {}) {
  SystemProxyConfig c;
  c.autoDetect = autoDetect;
  c.autoConfigUrl = std::move(url);
  c.proxy = std::move(proxy);
  return c;
}

TEST(ProxyRouter, SystemSettingsWhereTheEnvironmentHasNoSay) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    Expected<SystemProxyConfig> user;
    std::map<std::string, std::string> script;
    std::optional<SystemProxyConfig> machine;
    const char* url;
    const char* line;
  } cases[] = {
      {"nothing anywhere", {}, SystemProxyConfig{}, {}, std::nullopt, "http://a.test/",
       "Proxy for http://a.test/: direct (no proxy configured)"},
      {"fixed proxy", {}, fixed("proxy:3128"), {}, std::nullopt, "https://a.test/",
       "Proxy for https://a.test/: http://proxy:3128 (Internet settings)"},
      {"fixed proxy per scheme", {}, fixed("http=web:80;https=secure:443"), {}, std::nullopt, "https://a.test/",
       "Proxy for https://a.test/: http://secure:443 (Internet settings)"},
      {"no entry for the scheme", {}, fixed("http=web:80"), {}, std::nullopt, "https://a.test/",
       "Proxy for https://a.test/: direct (Internet settings: no proxy for https)"},
      {"<local> bypass", {}, fixed("proxy:3128", "<local>"), {}, std::nullopt, "http://intranet:8080/",
       "Proxy for http://intranet:8080/: direct (Internet settings: bypass list)"},
      {"bypass entry", {}, fixed("proxy:3128", "*.corp.test"), {}, std::nullopt, "https://a.corp.test/",
       "Proxy for https://a.corp.test/: direct (Internet settings: bypass list)"},
      {"the environment wins", {{"HTTPS_PROXY", "http://envproxy:8080"}}, fixed("proxy:3128"), {}, std::nullopt,
       "https://a.test/", "Proxy for https://a.test/: http://envproxy:8080 (environment)"},
      {"NO_PROXY with a proxy variable wins", {{"HTTPS_PROXY", "http://envproxy:8080"}, {"NO_PROXY", "a.test"}},
       fixed("proxy:3128"), {}, std::nullopt, "https://a.test/",
       "Proxy for https://a.test/: direct (environment: NO_PROXY)"},
      {"an http variable has no say over https", {{"HTTP_PROXY", "http://envproxy:8080"}}, fixed("proxy:3128"), {},
       std::nullopt, "https://a.test/", "Proxy for https://a.test/: http://proxy:3128 (Internet settings)"},
      {"loopback never", {}, fixed("proxy:3128"), {}, std::nullopt, "http://127.0.0.1:8080/",
       "Proxy for http://127.0.0.1:8080/: direct (loopback host)"},
      {"script's proxy", {}, script(false, "http://wpad.test/proxy.pac"), {{"via.test", "10.0.0.9:8080"}},
       std::nullopt, "https://via.test/x", "Proxy for https://via.test/x: http://10.0.0.9:8080 (configuration script)"},
      {"script's DIRECT", {}, script(false, "http://wpad.test/proxy.pac"), {{"direct.test", ""}}, std::nullopt,
       "https://direct.test/x", "Proxy for https://direct.test/x: direct (configuration script: DIRECT)"},
      {"script's proxy list", {}, script(true, ""), {{"via.test", "first:1; second:2"}}, std::nullopt,
       "http://via.test/", "Proxy for http://via.test/: http://first:1 (configuration script)"},
      {"failed script, nothing else", {}, script(true, ""), {}, fixed("machine:1"), "http://a.test/",
       "Proxy for http://a.test/: direct (configuration script: failed: automatic detection: no script found)"},
      {"failed script, the fixed proxy beside it", {}, script(true, "", "proxy:3128"), {}, std::nullopt,
       "http://a.test/",
       "Proxy for http://a.test/: http://proxy:3128 (Internet settings: configuration script failed: automatic "
       "detection: no script found)"},
      {"WinHTTP default", {}, SystemProxyConfig{}, {}, fixed("machine:8888", "<local>"), "https://a.test/",
       "Proxy for https://a.test/: http://machine:8888 (WinHTTP default)"},
      {"WinHTTP default's bypass", {}, SystemProxyConfig{}, {}, fixed("machine:8888", "<local>"), "https://intranet/",
       "Proxy for https://intranet/: direct (WinHTTP default: bypass list)"},
      {"Internet settings before the WinHTTP default", {}, fixed("proxy:3128"), {}, fixed("machine:8888"),
       "https://a.test/", "Proxy for https://a.test/: http://proxy:3128 (Internet settings)"},
      {"unreadable Internet settings", {}, Expected<SystemProxyConfig>(fail(std::string("access denied"))), {},
       fixed("machine:8888"), "https://a.test/", "Proxy for https://a.test/: http://machine:8888 (WinHTTP default)"},
      {"unreadable and no default", {}, Expected<SystemProxyConfig>(fail(std::string("access denied"))), {},
       std::nullopt, "https://a.test/",
       "Proxy for https://a.test/: direct (no proxy configured: Internet settings unreadable: access denied)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemProxy::State state;
    state.user = c.user;
    state.script = c.script;
    state.machine = c.machine;
    net::ProxyRouter router(envOf(c.env), std::make_unique<FakeSystemProxy>(state));
    EXPECT_EQ(net::describeRoute(c.url, router.routeFor(c.url)), c.line);
  }
}

TEST(ProxyRouter, SettingsAreReadOnceAndAFailedScriptIsNotTriedAgain) {
  FakeSystemProxy::State state;
  state.user = script(true, "http://wpad.test/proxy.pac");
  state.script = {{"via.test", "p:1"}};
  net::ProxyRouter router(envOf({}), std::make_unique<FakeSystemProxy>(state));
  EXPECT_EQ(router.routeFor("http://via.test/a").proxy, "http://p:1");
  EXPECT_EQ(router.routeFor("http://via.test/b").proxy, "http://p:1");
  EXPECT_EQ(state.scriptRuns, 2);  // a working script is asked for every URL
  EXPECT_EQ(router.routeFor("http://other.test/").detail, "failed: automatic detection: no script found");
  EXPECT_EQ(router.routeFor("http://via.test/c").detail, "failed: automatic detection: no script found");
  EXPECT_EQ(state.scriptRuns, 3);
  EXPECT_EQ(state.userReads, 1);
  EXPECT_EQ(state.machineReads, 0);
}

// A configuration script may come from whatever network the machine is on:
// it learns where a request goes, never its path, query or password.
TEST(ProxyRouter, TheScriptSeesOnlySchemeHostAndPort) {
  FakeSystemProxy::State state;
  state.user = script(false, "http://wpad.test/proxy.pac");
  state.script = {{"via.test", "p:1"}};
  net::ProxyRouter router(envOf({}), std::make_unique<FakeSystemProxy>(state));
  for (const char* url : {"https://user:secret@via.test:8443/releases/latest.json?token=abc#frag",
                          "http://via.test/a/b", "https://via.test"}) {
    EXPECT_EQ(router.routeFor(url).proxy, "http://p:1") << url;
  }
  EXPECT_EQ(state.scriptUrls,
            (std::vector<std::string>{"https://via.test:8443/", "http://via.test/", "https://via.test/"}));
}

TEST(ProxyRouter, WithoutSystemSettingsOnlyTheEnvironment) {
  net::ProxyRouter router(envOf({{"HTTP_PROXY", "proxy:3128"}}), nullptr);
  EXPECT_EQ(net::describeRoute("http://a.test/", router.routeFor("http://a.test/")),
            "Proxy for http://a.test/: http://proxy:3128 (environment)");
  EXPECT_EQ(net::describeRoute("https://a.test/", router.routeFor("https://a.test/")),
            "Proxy for https://a.test/: direct (no proxy configured)");
}

}  // namespace
}  // namespace updater
