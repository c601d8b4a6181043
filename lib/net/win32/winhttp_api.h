#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <string>

#include "base/error.h"

// The procedures of WinHTTP and CRYPT32 that the HTTP client and the
// system's proxy settings call, loaded from System32 at their first use
// (system_library.h): neither DLL is a KnownDLL, so neither is in the
// import table.
namespace updater::net::win32 {

struct WinHttpApi {
  decltype(&::WinHttpAddRequestHeaders) WinHttpAddRequestHeaders;
  decltype(&::WinHttpCloseHandle) WinHttpCloseHandle;
  decltype(&::WinHttpConnect) WinHttpConnect;
  decltype(&::WinHttpGetDefaultProxyConfiguration) WinHttpGetDefaultProxyConfiguration;
  decltype(&::WinHttpGetIEProxyConfigForCurrentUser) WinHttpGetIEProxyConfigForCurrentUser;
  decltype(&::WinHttpGetProxyForUrl) WinHttpGetProxyForUrl;
  decltype(&::WinHttpOpen) WinHttpOpen;
  decltype(&::WinHttpOpenRequest) WinHttpOpenRequest;
  decltype(&::WinHttpQueryAuthSchemes) WinHttpQueryAuthSchemes;
  decltype(&::WinHttpQueryDataAvailable) WinHttpQueryDataAvailable;
  decltype(&::WinHttpQueryHeaders) WinHttpQueryHeaders;
  decltype(&::WinHttpQueryOption) WinHttpQueryOption;
  decltype(&::WinHttpReadData) WinHttpReadData;
  decltype(&::WinHttpReceiveResponse) WinHttpReceiveResponse;
  decltype(&::WinHttpSendRequest) WinHttpSendRequest;
  decltype(&::WinHttpSetCredentials) WinHttpSetCredentials;
  decltype(&::WinHttpSetOption) WinHttpSetOption;
  decltype(&::WinHttpSetStatusCallback) WinHttpSetStatusCallback;
  decltype(&::WinHttpSetTimeouts) WinHttpSetTimeouts;
  decltype(&::CertAddCertificateContextToStore) CertAddCertificateContextToStore;
  decltype(&::CertAddStoreToCollection) CertAddStoreToCollection;
  decltype(&::CertCloseStore) CertCloseStore;
  decltype(&::CertCreateCertificateContext) CertCreateCertificateContext;
  decltype(&::CertFreeCertificateChain) CertFreeCertificateChain;
  decltype(&::CertFreeCertificateContext) CertFreeCertificateContext;
  decltype(&::CertGetCertificateChain) CertGetCertificateChain;
  decltype(&::CertOpenStore) CertOpenStore;
  decltype(&::CertVerifyCertificateChainPolicy) CertVerifyCertificateChainPolicy;
  decltype(&::CryptStringToBinaryA) CryptStringToBinaryA;
};

// Loads them once; the error of a missing DLL or procedure every time after.
const Expected<WinHttpApi>& loadWinHttp();
// The procedures; only once loadWinHttp has succeeded (every handle that
// calls them was made after it did).
const WinHttpApi& winhttp();

// The text of a WinHTTP code (which lives in winhttp.dll, not among the
// system's), or of any other system code.
std::string winHttpErrorText(DWORD code);

}  // namespace updater::net::win32
