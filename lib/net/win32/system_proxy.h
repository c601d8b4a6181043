#pragma once

#include <memory>

#include "net/proxy_route.h"

namespace updater::net::win32 {

// Windows' proxy settings through WinHTTP: the user's Internet settings
// (WinHttpGetIEProxyConfigForCurrentUser), their configuration script or
// automatic detection resolved per URL (WinHttpGetProxyForUrl), and the
// machine's WinHTTP default (WinHttpGetDefaultProxyConfiguration). WinHTTP
// must be loaded (loadWinHttp) before it is used.
std::unique_ptr<SystemProxySettings> createSystemProxySettings();

}  // namespace updater::net::win32
