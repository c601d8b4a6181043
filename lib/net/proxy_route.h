#pragma once

// Which way a request goes: straight to its server or through which proxy,
// and where that decision came from. The environment's variables come
// first on every target; on Windows the system's settings follow (Internet
// settings with their configuration script, then the machine's WinHTTP
// default), read through SystemProxySettings.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace updater::net {

using EnvReader = std::function<std::optional<std::string>(std::string_view)>;

// Where a route came from, as the log names it.
inline constexpr std::string_view kRouteEnvironment = "environment";
inline constexpr std::string_view kRouteInternetSettings = "Internet settings";
inline constexpr std::string_view kRouteConfigurationScript = "configuration script";
inline constexpr std::string_view kRouteWinHttpDefault = "WinHTTP default";
inline constexpr std::string_view kRouteLoopback = "loopback host";
inline constexpr std::string_view kRouteNoProxy = "no proxy configured";

struct ProxyRoute {
  // The proxy's URL ("http://host:port"), with the user name and password
  // it was configured with; empty: straight to the server.
  std::string proxy;
  std::string source;
  // What more there is to say: why a request goes direct ("NO_PROXY",
  // "bypass list", "DIRECT"), or a configuration script that failed.
  std::string detail;
};

// The proxy URL ("http://host:port") for a request to `url` from
// HTTPS_PROXY (https) or HTTP_PROXY (http), either spelled in capitals or
// lower case, capitals first; none when NO_PROXY matches the host, for
// loopback hosts and for anything else.
std::optional<std::string> httpProxyFor(std::string_view url, const EnvReader& getEnv);

// The route the variables give `url`; nullopt when none names a proxy for
// its scheme, so that the system's settings decide. A loopback host is never
// proxied, whatever is set.
std::optional<ProxyRoute> environmentRoute(std::string_view url, const EnvReader& getEnv);

// The log line of one request's route, without any password or user name:
//   Proxy for <url>: http://host:port (<source>[: <detail>])
//   Proxy for <url>: direct (<source>[: <detail>])
std::string describeRoute(std::string_view url, const ProxyRoute& route);

// The Proxy-Authorization value ("Basic <base64 of user:password>") for a
// proxy URL that carries a user name, decoded from its percent escapes;
// nullopt for one without user information.
std::optional<std::string> proxyAuthorization(std::string_view proxyUrl);
// The user name and password of such a URL, decoded.
struct ProxyCredentials {
  std::string user;
  std::string password;
};
std::optional<ProxyCredentials> proxyCredentials(std::string_view proxyUrl);

// Proxy settings as Windows keeps them.
struct SystemProxyConfig {
  bool autoDetect = false;    // find a configuration script on the network (WPAD)
  std::string autoConfigUrl;  // the configuration script's URL
  std::string proxy;          // "host:port", "http=host:port;https=host:port", ...
  std::string bypass;         // "<local>;*.example.com;10.*"
};

// The proxy for `scheme` ("http", "https") in a Windows proxy list, as
// "http://host:port": the list is one proxy for every scheme, or
// "scheme=host:port" entries, separated by ";" or blanks, the first that
// applies winning; nullopt when none does.
std::optional<std::string> proxyFromList(std::string_view list, std::string_view scheme);

// Whether a Windows bypass list names the URL's host: "<local>" stands for
// every host name without a dot, "*" matches any run of characters, and an
// entry may carry a scheme ("https://*.corp") or a port ("*.corp:8443").
// Letter case does not count.
bool bypassListMatches(std::string_view list, const Url& url);

// What the system says about proxies. Only the Windows build has one.
class SystemProxySettings {
 public:
  virtual ~SystemProxySettings() = default;
  // The user's Internet settings.
  virtual Expected<SystemProxyConfig> userSettings() = 0;
  // What the configuration script that `config` names (by automatic
  // detection or by its URL) says for `url`: a proxy list, or "" for DIRECT.
  // The router passes only "scheme://host[:port]/" of a request's URL.
  virtual Expected<std::string> scriptProxyFor(std::string_view url, const SystemProxyConfig& config) = 0;
  // The machine's WinHTTP default (proxy and bypass); nullopt when none is set.
  virtual std::optional<SystemProxyConfig> machineDefault() = 0;
};

// The route of every request of one client. The system's settings are read
// at the first request that needs them and kept; so is a configuration
// script's failure, so that a missing script is not looked for again with
// every request.
class ProxyRouter {
 public:
  ProxyRouter(EnvReader getEnv, std::unique_ptr<SystemProxySettings> system);
  ProxyRouter(ProxyRouter&&) noexcept;
  ProxyRouter& operator=(ProxyRouter&&) noexcept;
  ~ProxyRouter();

  ProxyRoute routeFor(std::string_view url);

 private:
  ProxyRoute systemRoute(const Url& url);

  EnvReader getEnv_;
  std::unique_ptr<SystemProxySettings> system_;
  std::optional<SystemProxyConfig> user_;
  std::optional<Error> userError_;
  std::optional<std::optional<SystemProxyConfig>> machine_;
  std::optional<Error> scriptError_;
};

}  // namespace updater::net
