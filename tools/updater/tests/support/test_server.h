#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"

namespace updater::testing {

// The scripted HTTP(S) test server (http_test_server.py, which lists its
// endpoints), started by the CTest fixture of the programs marked
// HTTP_SERVER. Its ports file lies beside the test programs.
struct TestServer {
  std::string http;            // "http://127.0.0.1:<port>"
  std::string https;           // "https://localhost:<port>", trusted through testCaFile()
  std::string httpsUntrusted;  // a self-signed certificate nobody trusts
  std::string proxy;           // "http://127.0.0.1:<port>": CONNECT and absolute-form GET
  std::string proxyAuth;       // the same, for kProxyUser and kProxyPassword only (else 407)
  std::string proxyPort;
  std::string proxyAuthPort;
  std::string httpPort;
  std::string httpsPort;
  std::string closedPort;  // a port of 127.0.0.1 nothing listens on
};

// The credentials the proxy_auth listener takes, and its URL with them
// ("http://kaldo:pa%3Ass%40word@127.0.0.1:<port>").
inline constexpr std::string_view kProxyUser = "kaldo";
inline constexpr std::string_view kProxyPassword = "pa:ss@word";
std::string proxyAuthWithCredentials();

// The running server's addresses; fails the current test when there is no
// ports file (the fixture did not start the server).
const TestServer& testServer();
// The test authority that signed the https listener's certificate.
std::string testCaFile();

// A token for the t= parameter, unique among all test processes, under which
// the server records the requests that carry it.
std::string uniqueToken();

// Byte i of the server's test body is (i*31+7) % 251; `size` bytes from `offset`.
std::string testBody(std::size_t size, std::size_t offset = 0);

// The URL under which the server serves a file of a test sandbox.
std::string fsUrl(std::string_view nativePath);

// A request as the server recorded it.
struct RecordedRequest {
  std::string method;
  std::string target;    // as the request line gave it
  std::string path;      // without the query (and, through the proxy, without scheme and host)
  std::string listener;  // http, https, https_untrusted, proxy, proxy_auth
  bool viaProxy = false;
  std::optional<int> status;  // 407 where proxy_auth refused it; else not recorded
  std::optional<std::string> userAgent;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::optional<int> reply;      // the status the server sent, once it sent one
  std::int64_t sent = 0;         // the body bytes it wrote
  int clientPort = 0;            // the connection's port on the client's side

  // The values of a header, whatever the case of its name.
  std::vector<std::string> header(std::string_view name) const;
};

// The requests recorded under the token, in order of arrival.
std::vector<RecordedRequest> serverLog(const std::string& token);
// The body bytes the server wrote for the token's requests, all together.
std::int64_t bytesSent(const std::vector<RecordedRequest>& requests);
// The CONNECTs the proxies received for a host.
std::vector<RecordedRequest> connectLog(std::string_view host);

// A whole exchange of a client, collected.
struct Fetched {
  Status status;
  std::vector<net::HttpHead> heads;  // every call of onHead
  std::string body;
  std::vector<std::size_t> pieces;  // the sizes of the onData calls
};
Fetched fetch(net::HttpClient& client, const std::string& url, const net::HttpRequestOptions& options = {});
// The same with a client of default settings (and the test authority trusted).
Fetched fetch(const std::string& url);

}  // namespace updater::testing
