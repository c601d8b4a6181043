/*
 * Fills one process-wide table of function pointers from winhttp.dll and crypt32.dll, and turns
 * WinHTTP error codes into text. The table is built on the first call of loadWinHttp and is
 * complete or absent: one missing DLL or procedure makes the whole load fail. Code that calls
 * WinHTTP checks loadWinHttp once, then reaches the pointers through winhttp().
 */
#include "net/win32/winhttp_api.h"

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/win32/message_text.h"
#include "platform/win32/system_library.h"

namespace updater::net::win32 {

const Expected<WinHttpApi>& loadWinHttp() {
  // A function-local static is initialized once even when several threads arrive together. The
  // outcome is kept whether good or bad, so a failed load is not tried again in this process.
  static const Expected<WinHttpApi> loaded = []() -> Expected<WinHttpApi> {
    auto winhttp = platform::win32::SystemLibrary::load("winhttp.dll");
    if (!winhttp) return fail(winhttp.error());
    auto crypt32 = platform::win32::SystemLibrary::load("crypt32.dll");
    if (!crypt32) return fail(crypt32.error());
    // Zeroed, so a member added to WinHttpApi without a matching line below stays null and crashes
    // when called.
    WinHttpApi p{};
// One identifier serves as both the member and the exported name, so the two cannot drift apart.
// The hidden return leaves the lambda at the first procedure that cannot be found, and its error
// becomes the result of the load.
#define UPDATER_RESOLVE(library, name) \
  if (auto resolved = library->resolve(p.name, #name); !resolved) return fail(resolved.error())
    UPDATER_RESOLVE(winhttp, WinHttpAddRequestHeaders);
    UPDATER_RESOLVE(winhttp, WinHttpCloseHandle);
    UPDATER_RESOLVE(winhttp, WinHttpConnect);
    UPDATER_RESOLVE(winhttp, WinHttpGetDefaultProxyConfiguration);
    UPDATER_RESOLVE(winhttp, WinHttpGetIEProxyConfigForCurrentUser);
    UPDATER_RESOLVE(winhttp, WinHttpGetProxyForUrl);
    UPDATER_RESOLVE(winhttp, WinHttpOpen);
    UPDATER_RESOLVE(winhttp, WinHttpOpenRequest);
    UPDATER_RESOLVE(winhttp, WinHttpQueryAuthSchemes);
    UPDATER_RESOLVE(winhttp, WinHttpQueryDataAvailable);
    UPDATER_RESOLVE(winhttp, WinHttpQueryHeaders);
    UPDATER_RESOLVE(winhttp, WinHttpQueryOption);
    UPDATER_RESOLVE(winhttp, WinHttpReadData);
    UPDATER_RESOLVE(winhttp, WinHttpReceiveResponse);
    UPDATER_RESOLVE(winhttp, WinHttpSendRequest);
    UPDATER_RESOLVE(winhttp, WinHttpSetCredentials);
    UPDATER_RESOLVE(winhttp, WinHttpSetOption);
    UPDATER_RESOLVE(winhttp, WinHttpSetStatusCallback);
    UPDATER_RESOLVE(winhttp, WinHttpSetTimeouts);
    // From here on the procedures are looked up in crypt32.dll; a name paired with the wrong
    // library would fail the entire load.
    UPDATER_RESOLVE(crypt32, CertAddCertificateContextToStore);
    UPDATER_RESOLVE(crypt32, CertAddStoreToCollection);
    UPDATER_RESOLVE(crypt32, CertCloseStore);
    UPDATER_RESOLVE(crypt32, CertCreateCertificateContext);
    UPDATER_RESOLVE(crypt32, CertFreeCertificateChain);
    UPDATER_RESOLVE(crypt32, CertFreeCertificateContext);
    UPDATER_RESOLVE(crypt32, CertGetCertificateChain);
    UPDATER_RESOLVE(crypt32, CertOpenStore);
    UPDATER_RESOLVE(crypt32, CertVerifyCertificateChainPolicy);
    UPDATER_RESOLVE(crypt32, CryptStringToBinaryA);
#undef UPDATER_RESOLVE
    return p;
  }();
  return loaded;
}

// Returns a reference into the static result, so it stays valid between calls and costs no copy of
// the table.
const WinHttpApi& winhttp() { return loadWinHttp().value(); }

std::string winHttpErrorText(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    // GetModuleHandleW finds the DLL if it is already loaded and takes no reference, so there is
    // nothing to release. An empty text falls through to the switch.
    if (std::string text = platform::win32::messageText(GetModuleHandleW(L"winhttp.dll"), code); !text.empty()) return text;
    // Wine's winhttp.dll carries no texts: the system's own words for the
    // codes a download or a proxy lookup meets.
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT:
        return "The operation timed out";
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "The server name or address could not be resolved";
      case ERROR_WINHTTP_CANNOT_CONNECT:
        return "A connection with the server could not be established";
      case ERROR_WINHTTP_CONNECTION_ERROR:
        return "The connection with the server was terminated abnormally";
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "The server returned an invalid or unrecognized response";
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return "An error occurred in the secure channel support";
      case ERROR_WINHTTP_SECURE_FAILURE:
        return "One or more errors were found in the Secure Sockets Layer (SSL) certificate sent by the server";
      case ERROR_WINHTTP_AUTODETECTION_FAILED:
        return "WinHTTP was unable to discover the URL of the Proxy Auto-Configuration (PAC) file";
      case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
        return "The PAC file could not be downloaded";
      case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
        return "An error occurred executing the script code in the Proxy Auto-Configuration (PAC) file";
      case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR:
        return "A proxy for the specified URL cannot be located";
      default:
        // A WinHTTP code without a text keeps its number, as in "WinHTTP error 12005", and does
        // not reach the system lookup below. A code outside the range, such as 5, goes straight
        // there.
        return fmt::format("WinHTTP error {}", code);
    }
  }
  return platform::osErrorText(code);
}

}  // namespace updater::net::win32
