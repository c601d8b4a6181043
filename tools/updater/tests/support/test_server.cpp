#include "support/test_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "support/sandbox.h"

namespace updater::testing {
namespace {

std::optional<TestServer> readPortsFile() {
  const std::string file = besideTestProgram({"http_test_server.ports"});
  auto text = platform::readFile(file);
  if (!text) return std::nullopt;
  TestServer server;
  std::string https;
  std::string untrusted;
  for (const std::string& line : splitLines(*text)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    const std::string port = line.substr(eq + 1);
    if (name == "http") server.httpPort = port;
    if (name == "https") server.httpsPort = port;
    if (name == "https_untrusted") untrusted = port;
    if (name == "proxy") server.proxyPort = port;
    if (name == "proxy_auth") server.proxyAuthPort = port;
    if (name == "closed") server.closedPort = port;
  }
  if (server.httpPort.empty() || server.httpsPort.empty() || untrusted.empty() || server.proxyPort.empty() ||
      server.proxyAuthPort.empty() || server.closedPort.empty()) {
    return std::nullopt;
  }
  server.http = "http://127.0.0.1:" + server.httpPort;
  // By name: Wine's certificate check compares DNS names only, never the
  // certificate's IP address entry.
  server.https = "https://localhost:" + server.httpsPort;
  server.httpsUntrusted = "https://localhost:" + untrusted;
  server.proxy = "http://127.0.0.1:" + server.proxyPort;
  server.proxyAuth = "http://127.0.0.1:" + server.proxyAuthPort;
  return server;
}

}  // namespace

const TestServer& testServer() {
  static const std::optional<TestServer> server = readPortsFile();
  static const TestServer none;
  if (!server) {
    ADD_FAILURE() << "no HTTP test server: " << besideTestProgram({"http_test_server.ports"})
                  << " is missing (the CTest fixture HttpTestServerStart starts it)";
    return none;
  }
  return *server;
}

std::string proxyAuthWithCredentials() {
  return fmt::format("http://{}:pa%3Ass%40word@127.0.0.1:{}", kProxyUser, testServer().proxyAuthPort);
}

std::string testCaFile() { return besideTestProgram({"http_test_ca.pem"}); }

std::string uniqueToken() {
  static std::atomic<int> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return fmt::format("{}-{}-{}", platform::ownPid(), now, counter++);
}

std::string testBody(std::size_t size, std::size_t offset) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(((offset + i) * 31 + 7) % 251);
  return body;
}

std::string fsUrl(std::string_view nativePath) {
  std::string escaped;
  for (char c : nativePath) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      escaped += c;
    } else {
      escaped += fmt::format("%{:02X}", u);
    }
  }
  return testServer().http + "/fs/" + escaped;
}

std::vector<std::string> RecordedRequest::header(std::string_view name) const {
  std::vector<std::string> values;
  const std::string wanted = platform::toLower(name);
  for (const auto& [key, value] : headers) {
    if (platform::toLower(key) == wanted) values.push_back(value);
  }
  return values;
}

std::vector<RecordedRequest> serverLog(const std::string& token) {
  std::vector<RecordedRequest> requests;
  const Fetched got = fetch(testServer().http + "/log?t=" + token);
  if (!got.status) {
    ADD_FAILURE() << "server log: " << got.status.error().message();
    return requests;
  }
  const auto json = nlohmann::json::parse(got.body, nullptr, false);
  if (!json.is_array()) {
    ADD_FAILURE() << "server log: not a JSON list: " << got.body;
    return requests;
  }
  for (const auto& entry : json) {
    RecordedRequest r;
    r.method = entry.value("method", "");
    r.target = entry.value("target", "");
    r.path = entry.value("path", "");
    r.listener = entry.value("listener", "");
    r.viaProxy = entry.value("via_proxy", false);
    if (entry.contains("user_agent") && entry["user_agent"].is_string()) r.userAgent = entry["user_agent"];
    if (entry.contains("status") && entry["status"].is_number_integer()) r.status = entry["status"].get<int>();
    if (entry.contains("reply") && entry["reply"].is_number_integer()) r.reply = entry["reply"].get<int>();
    r.sent = entry.value("sent", std::int64_t{0});
    r.clientPort = entry.value("client_port", 0);
    for (const auto& pair : entry.value("headers", nlohmann::json::array())) {
      r.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    }
    requests.push_back(std::move(r));
  }
  return requests;
}

std::int64_t bytesSent(const std::vector<RecordedRequest>& requests) {
  std::int64_t sum = 0;
  for (const RecordedRequest& r : requests) sum += r.sent;
  return sum;
}

std::vector<RecordedRequest> connectLog(std::string_view host) { return serverLog("connect:" + std::string(host)); }

Fetched fetch(net::HttpClient& client, const std::string& url, const net::HttpRequestOptions& options) {
  Fetched got;
  got.status = client.get(
      url, options,
      [&](const net::HttpHead& head) -> Status {
        got.heads.push_back(head);
        return {};
      },
      [&](std::string_view piece) -> Status {
        got.body.append(piece);
        got.pieces.push_back(piece.size());
        return {};
      });
  return got;
}

Fetched fetch(const std::string& url) {
  net::HttpClientSettings settings;
  settings.totalTimeout = std::chrono::seconds(30);
  settings.extraCaFile = testCaFile();
  auto client = net::createHttpClient(settings);
  if (!client) {
    Fetched got;
    got.status = fail(client.error());
    return got;
  }
  return fetch(**client, url);
}

}  // namespace updater::testing
