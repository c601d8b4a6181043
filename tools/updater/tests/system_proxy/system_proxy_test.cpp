// The Windows build's proxy from the system's settings, written into the
// registry of the test machine (Wine's prefix) as Windows keeps them: the
// user's Internet settings and the machine's WinHTTP default. These tests
// change what every program of the machine sees, so they run alone, and each
// leaves the settings as a machine without a proxy has them.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "net/http_client.h"
#include "platform/unicode.h"
#include "support/log_lines.h"
#include "support/mode_fixture.h"
#include "support/release_support.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace updater {
namespace {

using testing::fetch;
using testing::Fetched;
using testing::serverLog;
using testing::testBody;
using testing::testServer;
using testing::uniqueToken;

// The same path serves both roots: the user's settings lie under HKEY_CURRENT_USER, the WinHTTP
// default under HKEY_LOCAL_MACHINE.
constexpr const wchar_t* kConnections = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
// The flags of the Internet settings' record.
constexpr std::uint32_t kDirect = 1;
constexpr std::uint32_t kFixedProxy = 2;
constexpr std::uint32_t kScriptUrl = 4;
constexpr std::uint32_t kAutoDetect = 8;

// Writes the low byte first by shifting, so the record does not depend on how the compiler lays
// out an integer.
void appendDword(std::string& blob, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A length in bytes, then the text without a terminator. An empty text is therefore four zero
// bytes and not left out, which keeps the fields behind it in place.
void appendText(std::string& blob, const std::string& text) {
  appendDword(blob, static_cast<std::uint32_t>(text.size()));
  blob += text;
}

// ASSERT_EQ leaves only this helper on failure. The calling test is marked as failed but runs on
// with the settings it had before.
void setBinary(HKEY root, const wchar_t* value, const std::string& blob) {
  const LSTATUS status = RegSetKeyValueW(root, kConnections, value, REG_BINARY, blob.data(),
                                         static_cast<DWORD>(blob.size()));
  ASSERT_EQ(status, ERROR_SUCCESS);
}

// The user's Internet settings as the system's control panel stores them.
void setInternetSettings(std::uint32_t flags, const std::string& proxy = {}, const std::string& bypass = {},
                         const std::string& scriptUrl = {}) {
  // The order of the fields is the format: two leading numbers, the flags, three counted texts,
  // then 32 zero bytes. With no proxy, bypass list or script that is 12 + 3*4 + 32 = 56 bytes.
  std::string blob;
  appendDword(blob, 0x46);
  appendDword(blob, 0);
  appendDword(blob, flags);
  appendText(blob, proxy);
  appendText(blob, bypass);
  appendText(blob, scriptUrl);
  blob.append(32, '\0');
  setBinary(HKEY_CURRENT_USER, L"DefaultConnectionSettings", blob);
}

// The machine's WinHTTP default, as "netsh winhttp set proxy" stores it.
void setWinHttpDefault(const std::string& proxy, const std::string& bypass = {}) {
  // Similar to the user's record, but with no script text and no zero bytes at the end, and the
  // flag is fixed because this helper only ever sets a proxy. Going back to no default means
  // deleting the value.
  std::string blob;
  appendDword(blob, 0x18);
  appendDword(blob, 0);
  appendDword(blob, kFixedProxy);
  appendText(blob, proxy);
  appendText(blob, bypass);
  setBinary(HKEY_LOCAL_MACHINE, L"WinHttpSettings", blob);
}

// reset() calls this whether or not the value exists, and deleting an absent value reports an
// error, so the status is not looked at.
void clearWinHttpDefault() { RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kConnections, L"WinHttpSettings"); }

// Proxy variables take precedence over the registry, as the case "the environment wins" shows. One
// set on the test machine would otherwise decide the routes expected here.
std::vector<std::pair<std::string, std::string>> withoutProxyVariables() {
  std::vector<std::pair<std::string, std::string>> values;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    values.emplace_back(name, "");
  }
  return values;
}

class SystemProxy : public ::testing::Test {
 protected:
  // Resetting on the way in as well as out covers settings that an aborted run left behind.
  SystemProxy() { reset(); }
  ~SystemProxy() override { reset(); }

  // A machine without a proxy, and no automatic detection either.
  static void reset() {
    setInternetSettings(kDirect);
    clearWinHttpDefault();
  }

  struct Exchange {
    Fetched got;
    std::vector<std::string> routes;
  };
  // Makes a new client for the one request, so no client state carries over from an earlier case.
  // If creation fails, the returned exchange has no routes and an untouched `got`.
  static Exchange get(const std::string& url) {
    Exchange e;
    net::HttpClientSettings settings;
    settings.extraCaFile = testing::testCaFile();
    settings.totalTimeout = std::chrono::seconds(60);
    // The callback holds `e` by reference. The client is declared after `e` and so is destroyed
    // before it.
    settings.routeLog = [&e](const std::string& line) { e.routes.push_back(line); };
    auto client = net::createHttpClient(settings);
    // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal form.
    EXPECT_TRUE(client) << client.error().message();
    if (client) e.got = fetch(**client, url);
    return e;
  }

  // Lives as long as the fixture; a case that needs a variable lays its own ScopedEnv over this
  // one.
  const testing::ScopedEnv noProxyVariables_{withoutProxyVariables()};
};

std::string hostPort(std::string_view url) {
  const auto start = url.find("://") + 3;
  return std::string(url.substr(start));
}

// The made-up host names tell the two ways apart: a request sent direct fails at the name lookup,
// while one through the proxy reaches the test server. Each case checks the logged route and also
// where the request really arrived.
TEST_F(SystemProxy, EveryRequestGoesWhereTheSettingsSay) {
  // The registry records get host and port alone, while the expected route lines hold the full
  // proxy URL.
  const std::string proxy = hostPort(testServer().proxy);
  const std::string proxyAuth = hostPort(testServer().proxyAuth);
  const std::string httpPort = testServer().httpPort;
  const std::string httpsPort = testServer().httpsPort;
  // The script's address is completed in each case with the host it is to send through the proxy;
  // for another host the cases expect DIRECT.
  const std::string pac = testServer().http + "/pac?proxy=proxy&via=";
  const std::string closedPac = "http://127.0.0.1:" + testServer().closedPort + "/proxy.pac";
  const struct {
    const char* name;
    std::function<void()> settings;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::string listener;  // where the request arrived; empty: nowhere, it went direct to a made-up name
    std::string route;     // the route line after "Proxy for <url>: "
  } cases[] = {
      {"fixed proxy, plain request", [&] { setInternetSettings(kFixedProxy, proxy); }, {},
       "http://fixed.kaldo.test:" + httpPort + "/ok?size=9&t=", "proxy",
       testServer().proxy + " (Internet settings)"},
      {"fixed proxy, tunnel", [&] { setInternetSettings(kFixedProxy, proxy); }, {},
       "https://fixed.kaldo.test:" + httpsPort + "/ok?size=9&t=", "https",
       testServer().proxy + " (Internet settings)"},
      {"fixed proxy per scheme", [&] { setInternetSettings(kFixedProxy, "http=" + proxy + ";https=" + proxyAuth); },
       {}, "http://perscheme.kaldo.test:" + httpPort + "/ok?size=9&t=", "proxy",
       testServer().proxy + " (Internet settings)"},
      {"<local> bypasses a name without a dot", [&] { setInternetSettings(kFixedProxy, proxy, "<local>"); }, {},
       "http://kaldo-intranet:" + httpPort + "/ok?size=9&t=", "", "direct (Internet settings: bypass list)"},
      {"a bypass entry", [&] { setInternetSettings(kFixedProxy, proxy, "*.bypass.kaldo.test;<local>"); }, {},
       "http://files.bypass.kaldo.test:" + httpPort + "/ok?size=9&t=", "",
       "direct (Internet settings: bypass list)"},
      {"not in the bypass list", [&] { setInternetSettings(kFixedProxy, proxy, "*.bypass.kaldo.test;<local>"); },
       {}, "http://files.kaldo.test:" + httpPort + "/ok?size=9&t=", "proxy",
       testServer().proxy + " (Internet settings)"},
      {"the environment wins", [&] { setInternetSettings(kFixedProxy, proxyAuth); },
       {{"HTTPS_PROXY", testServer().proxy}}, "https://env.kaldo.test:" + httpsPort + "/ok?size=9&t=", "https",
       testServer().proxy + " (environment)"},
      {"configuration script: proxy", [&] { setInternetSettings(kScriptUrl, "", "", pac + "via.kaldo.test"); }, {},
       "http://via.kaldo.test:" + httpPort + "/ok?size=9&t=", "proxy",
       testServer().proxy + " (configuration script)"},
      {"configuration script: DIRECT", [&] { setInternetSettings(kScriptUrl, "", "", pac + "via.kaldo.test"); }, {},
       "http://other.kaldo.test:" + httpPort + "/ok?size=9&t=", "", "direct (configuration script: DIRECT)"},
      // A script from the network learns where a request goes, never its
      // path or query: one that would route by them cannot.
      {"configuration script that looks at the path",
       [&] { setInternetSettings(kScriptUrl, "", "", pac + "peek.kaldo.test&if_url_has=/ok"); }, {},
       "http://peek.kaldo.test:" + httpPort + "/ok?size=9&t=", "", "direct (configuration script: DIRECT)"},
      {"configuration script out of reach", [&] { setInternetSettings(kScriptUrl, "", "", closedPac); }, {},
       "http://noscript.kaldo.test:" + httpPort + "/ok?size=9&t=", "",
       "direct (configuration script: failed: " + closedPac + ": The PAC file could not be downloaded)"},
      {"automatic detection finds nothing", [&] { setInternetSettings(kAutoDetect); }, {},
       "http://detect.kaldo.test:" + httpPort + "/ok?size=9&t=", "",
       "direct (configuration script: failed: automatic detection: WinHTTP was unable to discover the URL of the "
       "Proxy Auto-Configuration (PAC) file)"},
      {"WinHTTP default", [&] { setWinHttpDefault(proxy); }, {},
       "https://machine.kaldo.test:" + httpsPort + "/ok?size=9&t=", "https",
       testServer().proxy + " (WinHTTP default)"},
      {"WinHTTP default's bypass list", [&] { setWinHttpDefault(proxy, "*.kaldo.test"); }, {},
       "http://machine.kaldo.test:" + httpPort + "/ok?size=9&t=", "", "direct (WinHTTP default: bypass list)"},
      {"Internet settings before the WinHTTP default",
       [&] {
         // Two different proxies, so the route line shows which of the settings was used.
         setInternetSettings(kFixedProxy, proxy);
         setWinHttpDefault(proxyAuth);
       },
       {}, "http://both.kaldo.test:" + httpPort + "/ok?size=9&t=", "proxy",
       testServer().proxy + " (Internet settings)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases write only the settings they need, so the previous case's must go first: a leftover
    // fixed proxy would hide the WinHTTP default.
    reset();
    c.settings();
    const testing::ScopedEnv env(c.env);
    // The token ends the url's query and finds this request, and no other case's, in the server's
    // log.
    const std::string token = uniqueToken();
    const std::string url = c.url + token;
    const Exchange e = get(url);
    // Comparing the whole list also catches a second route line for the same request.
    EXPECT_EQ(e.routes, std::vector<std::string>{"Proxy for " + url + ": " + c.route});
    const auto log = serverLog(token);
    if (c.listener.empty()) {
      ASSERT_FALSE(e.got.status);
      // The lookup error shows that the request was tried direct; a proxy that refused or could
      // not be reached would fail with another message.
      EXPECT_NE(e.got.status.error().message().find("no such host"), std::string::npos)
          << e.got.status.error().message();
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_TRUE(e.got.status) << e.got.status.error().message();
    EXPECT_EQ(e.got.body, testBody(9));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].listener, c.listener);
    // The listener alone does not prove the route: a tunnelled request arrives at "https", just as
    // a direct one would.
    EXPECT_TRUE(log[0].viaProxy);
  }
}

// The sandbox is a member of the derived class, so it is removed before the base class resets the
// registry.
class SystemProxyE2E : public SystemProxy {
 protected:
  testing::Sandbox box;
};

TEST_F(SystemProxyE2E, ManifestAndArchiveGoThroughTheInternetSettingsProxy) {
  // The settings must be in the registry before the updater runs, since they are its only source
  // for the proxy here: no option on its command line names one.
  setInternetSettings(kFixedProxy, hostPort(testServer().proxy), "<local>");
  const std::string archive = modes_test::releaseArchive(testing::exampleRelease(), true);
  const std::string token = uniqueToken();
  const testing::ProxiedRelease release = testing::publishBehindProxyName(box.mkdir({"server"}), archive, token);
  const std::string install = box.path({"install"});
  const auto r =
      testing::runUpdaterExe(box, {"--install-dir", install, "--manifest-url", release.manifestUrl, "--no-launch"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(testing::readText(paths::join({install, "KALDO.exe"})).empty());
  const auto log = serverLog(token);
  // One request for the manifest and one for the archive; a retry or an extra download would make
  // the count differ.
  ASSERT_EQ(log.size(), 2u);
  for (const auto& request : log) {
    EXPECT_EQ(request.listener, "proxy") << request.target;
    EXPECT_TRUE(request.viaProxy);
  }
  const auto messages = testing::loggerMessages(r.out);
  // Both urls need a route line of their own, which the program's log indents by two spaces.
  for (const std::string& url : {release.manifestUrl, release.archiveUrl}) {
    EXPECT_TRUE(testing::contains(messages, "  Proxy for " + url + ": " + testServer().proxy + " (Internet settings)"))
        << url << "\n" << r.out;
  }
}

}  // namespace
}  // namespace updater
