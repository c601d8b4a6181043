/*
 * Turns WinHTTP's proxy answers into SystemProxyConfig values or a plain proxy string. A caller
 * reads the user's settings, then passes a config that names a script or asks for detection to the
 * per-URL lookup; the machine default is a separate query. Only the lookup needs a WinHTTP
 * session, which the object keeps between calls.
 */
#include "net/win32/system_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <string>

#include <fmt/format.h>

#include "base/url.h"
#include "net/http_client.h"
#include "net/win32/winhttp_api.h"
#include "platform/win32/wide.h"

namespace updater::net::win32 {
namespace {

// How long a configuration script may take to arrive.
constexpr int kScriptTimeoutMs = 10000;

// Takes a string WinHTTP allocated with GlobalAlloc and frees it.
std::string takeString(LPWSTR text) {
  if (text == nullptr) return {};
  std::string value = platform::win32::narrow(text);
  // Ownership of each string passes to this code, so every returned pointer must come through here
  // once, even when its text is not wanted.
  GlobalFree(text);
  return value;
}

Error winHttpError(std::string_view what, DWORD code) {
  return Error::os(fmt::format("{}: {}", what, winHttpErrorText(code)), code, ErrorKind::Other);
}

// Whether the machine has a WinHTTP default at all. Wine's
// WinHttpGetDefaultProxyConfiguration falls back to the http_proxy variable
// where there is none, and the environment has had its say already.
bool machineDefaultIsSet() {
  DWORD size = 0;
  // Without a data buffer the call only tests that the value exists and is binary; its contents
  // are not looked at.
  return RegGetValueW(HKEY_LOCAL_MACHINE,
                      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections",
                      L"WinHttpSettings", RRF_RT_REG_BINARY, nullptr, nullptr, &size) == ERROR_SUCCESS;
}

struct InternetCloser {
  void operator()(HINTERNET h) const { winhttp().WinHttpCloseHandle(h); }
};

class WinHttpProxySettings final : public SystemProxySettings {
 public:
  Expected<SystemProxyConfig> userSettings() override {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!winhttp().WinHttpGetIEProxyConfigForCurrentUser(&config)) {
      return fail(winHttpError("WinHttpGetIEProxyConfigForCurrentUser", GetLastError()));
    }
    SystemProxyConfig settings;
    settings.autoDetect = config.fAutoDetect != FALSE;
    settings.autoConfigUrl = takeString(config.lpszAutoConfigUrl);
    settings.proxy = takeString(config.lpszProxy);
    settings.bypass = takeString(config.lpszProxyBypass);
    return settings;
  }

  Expected<std::string> scriptProxyFor(std::string_view url, const SystemProxyConfig& config) override {
    const std::string what =
        config.autoConfigUrl.empty() ? std::string("automatic detection") : redactUrl(config.autoConfigUrl);
    // The first lookup opens the session and later ones reuse it. After a failed open it stays
    // null, so the next lookup tries again. It uses no proxy, because the script that names the
    // proxy has to be fetched without one.
    if (!session_) {
      const std::wstring agent = platform::win32::wide(kHttpUserAgent);
      session_.reset(winhttp().WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, 0));
      if (!session_) return fail(winHttpError("WinHttpOpen", GetLastError()));
      // The limit applies separately to resolving, connecting, sending and receiving.
      winhttp().WinHttpSetTimeouts(session_.get(), kScriptTimeoutMs, kScriptTimeoutMs, kScriptTimeoutMs,
                                   kScriptTimeoutMs);
    }
    // options holds only a raw pointer to this text, so it must be a named variable that outlives
    // the WinHttpGetProxyForUrl call.
    const std::wstring scriptUrl = platform::win32::wide(config.autoConfigUrl);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    // Both sources may be enabled; WinHTTP then tries detection first and the configured URL after
    // it.
    if (config.autoDetect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!config.autoConfigUrl.empty()) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = scriptUrl.c_str();
    }
    WINHTTP_PROXY_INFO info{};
    if (!winhttp().WinHttpGetProxyForUrl(session_.get(), platform::win32::wide(url).c_str(), &options, &info)) {
      return fail(winHttpError(what, GetLastError()));
    }
    // Both strings are taken before the access type is checked, so the direct path frees them too.
    // An empty result means a direct connection, not a failed lookup.
    std::string proxy = takeString(info.lpszProxy);
    takeString(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return std::string();
    return proxy;
  }

  std::optional<SystemProxyConfig> machineDefault() override {
    if (!machineDefaultIsSet()) return std::nullopt;
    WINHTTP_PROXY_INFO info{};
    if (!winhttp().WinHttpGetDefaultProxyConfiguration(&info)) return std::nullopt;
    SystemProxyConfig settings;
    settings.proxy = takeString(info.lpszProxy);
    settings.bypass = takeString(info.lpszProxyBypass);
    // A default that says "direct" or names no proxy is reported like a missing one.
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || settings.proxy.empty()) return std::nullopt;
    return settings;
  }

 private:
  std::unique_ptr<void, InternetCloser> session_;
};

}  // namespace

std::unique_ptr<SystemProxySettings> createSystemProxySettings() { return std::make_unique<WinHttpProxySettings>(); }

}  // namespace updater::net::win32
