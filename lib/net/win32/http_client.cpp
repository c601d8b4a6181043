#include "net/http_client.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "net/http_client_internal.h"
#include "net/win32/system_proxy.h"
#include "net/win32/winhttp_api.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/win32/wide.h"

namespace updater::net {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Not in every SDK's headers; Windows 10 2004 and later know it.
constexpr DWORD kOptionTcpKeepAlive = 152;
struct TcpKeepAlive {
  ULONG onoff;
  ULONG keepalivetime;
  ULONG keepaliveinterval;
};

// Only reached through a client, which exists only once they were loaded.
const win32::WinHttpApi& api() { return win32::winhttp(); }
using win32::winHttpErrorText;

struct InternetCloser {
  void operator()(HINTERNET h) const { api().WinHttpCloseHandle(h); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

struct StoreCloser {
  void operator()(HCERTSTORE s) const { api().CertCloseStore(s, 0); }
};
using StoreHandle = std::unique_ptr<void, StoreCloser>;

struct CertFreer {
  void operator()(PCCERT_CONTEXT c) const { api().CertFreeCertificateContext(c); }
};
using CertHandle = std::unique_ptr<const CERT_CONTEXT, CertFreer>;

struct ChainFreer {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { api().CertFreeCertificateChain(c); }
};
using ChainHandle = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// The shared error texts, with the Windows code that caused them kept.
Error withCode(const Error& e, DWORD code) { return Error::os(e.message(), code, e.kind()); }

// The end of the whole exchange, when it has a limit.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds total) : total_(total), at_(SteadyClock::now() + total) {}
  bool set() const { return total_ > 0ms; }
  std::chrono::milliseconds total() const { return total_; }
  bool passed() const { return set() && SteadyClock::now() >= at_; }
  // What is left, rounded up to whole milliseconds.
  std::chrono::milliseconds remaining() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - SteadyClock::now());
    return std::max(left, 0ms);
  }

 private:
  std::chrono::milliseconds total_;
  SteadyClock::time_point at_;
};

// A WinHTTP time limit of one step and which of our limits it stands for.
struct Bound {
  int ms = INT_MAX;  // INT_MAX: none (0 and -1 mean other things to some versions)
  http::TimeLimit limit = http::TimeLimit::Total;
  std::chrono::milliseconds value{0};
};

// The tighter of the step's own limit and what the whole exchange has left.
Bound bound(std::chrono::milliseconds own, http::TimeLimit limit, const Deadline& deadline) {
  auto clamp = [](std::chrono::milliseconds v) {
    return static_cast<int>(std::clamp<std::int64_t>(v.count(), 1, INT_MAX));
  };
  if (deadline.set() && (own <= 0ms || deadline.remaining() <= own)) {
    return {clamp(deadline.remaining()), http::TimeLimit::Total, deadline.total()};
  }
  if (own <= 0ms) return {INT_MAX, limit, own};
  return {clamp(own), limit, own};
}

bool setDword(HINTERNET h, DWORD option, DWORD value) {
  return api().WinHttpSetOption(h, option, &value, sizeof value) != FALSE;
}

// The limits of a request's steps. `receive` is how long one read may wait,
// set both as the receive limit and as the limit for the response's head:
// Wine applies the one or the other to the TLS handshake and the head, and
// takes a new receive limit for a connection already open only through
// WinHttpSetTimeouts.
struct StepLimits {
  int resolve = 0;  // none
  int connect = INT_MAX;
  int send = INT_MAX;
};

bool setTimeouts(HINTERNET request, const StepLimits& steps, const Bound& receive) {
  return api().WinHttpSetTimeouts(request, steps.resolve, steps.connect, steps.send, receive.ms) &&
         setDword(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(receive.ms));
}

// What the status callback saw of one request: how far it got, and why a
// certificate was refused.
struct Progress {
  bool connecting = false;  // a new connection, not one kept from before
  bool connected = false;
  bool sending = false;
  SteadyClock::time_point connectedAt;  // or began to connect: Wine tells no more
  DWORD secureFailure = 0;
  StepLimits steps;
  // The limit for the response's head, set once the connection (and its
  // TLS handshake) stands: Wine reads the head inside WinHttpSendRequest.
  Bound header;
};

void CALLBACK onStatus(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  auto* progress = reinterpret_cast<Progress*>(context);
  if (progress == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
      progress->connecting = true;
      progress->connectedAt = SteadyClock::now();
      break;
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      progress->connected = true;
      progress->connectedAt = SteadyClock::now();
      break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      progress->connected = true;
      progress->sending = true;
      setTimeouts(request, progress->steps, progress->header);
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && infoLength >= sizeof(DWORD)) progress->secureFailure |= *static_cast<DWORD*>(info);
      break;
    default:
      break;
  }
}

// Go's words for a refused certificate, from WinHTTP's failure flags.
std::string secureFailureReason(DWORD flags, DWORD code, const std::string& host) {
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) != 0 || code == ERROR_WINHTTP_SECURE_INVALID_CA) {
    return "failed to verify certificate: x509: certificate signed by unknown authority";
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) != 0 || code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID) {
    return fmt::format("failed to verify certificate: x509: certificate is not valid for {}", host);
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) != 0 ||
      code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID) {
    return "failed to verify certificate: x509: certificate has expired or is not yet valid";
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) != 0 || code == ERROR_WINHTTP_SECURE_CERT_REVOKED) {
    return "failed to verify certificate: x509: certificate revoked";
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) != 0 ||
      code == ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE) {
    return "failed to verify certificate: x509: certificate specifies an incompatible key usage";
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) != 0 || code == ERROR_WINHTTP_SECURE_INVALID_CERT) {
    return "failed to verify certificate: x509: invalid certificate";
  }
  return fmt::format("handshake failure: {}", winHttpErrorText(code));
}

// The same for a chain policy's verdict on our own check.
std::string chainPolicyReason(LONG status, const std::string& host) {
  switch (static_cast<DWORD>(status)) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
    case static_cast<DWORD>(CERT_E_UNTRUSTEDCA):
      return "failed to verify certificate: x509: certificate signed by unknown authority";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return fmt::format("failed to verify certificate: x509: certificate is not valid for {}", host);
    case static_cast<DWORD>(CERT_E_EXPIRED):
    case static_cast<DWORD>(CERT_E_VALIDITYPERIODNESTING):
      return "failed to verify certificate: x509: certificate has expired or is not yet valid";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return "failed to verify certificate: x509: certificate specifies an incompatible key usage";
    default:
      return fmt::format("failed to verify certificate: {}", platform::osErrorText(static_cast<DWORD>(status)));
  }
}

bool isSecureFailure(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
      return true;
    default:
      return false;
  }
}

// RFC 3986's removal of "." and ".." segments.
std::string removeDotSegments(std::string_view path) {
  std::string in(path);
  std::string out;
  auto dropLastSegment = [&out] {
    const auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0 || in.rfind("/./", 0) == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0) {
      in.erase(0, 3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      const auto next = in.find('/', 1);
      const auto n = next == std::string::npos ? in.size() : next;
      out.append(in, 0, n);
      in.erase(0, n);
    }
  }
  return out;
}

// The URL a redirect's Location names, resolved against the request's URL
// as a browser (and Go) does; the fragment is not part of a request.
Expected<std::string> resolveLocation(const Url& base, std::string_view location) {
  auto ref = parseUrl(location);
  if (!ref) return fail(ref.error());
  std::string_view withoutFragment = location.substr(0, location.find('#'));
  if (!ref->scheme.empty()) return std::string(withoutFragment);
  if (ref->hasAuthority) return base.scheme + ":" + std::string(withoutFragment);
  std::string result = base.scheme + "://";
  if (!base.userinfo.empty()) result += base.userinfo + "@";
  result += base.hostPort();
  const bool refHasQuery = withoutFragment.find('?') != std::string_view::npos;
  if (ref->rawPath.empty()) {
    result += base.rawPath;
    if (refHasQuery) {
      result += "?" + ref->rawQuery;
    } else if (!base.rawQuery.empty()) {
      result += "?" + base.rawQuery;
    }
    return result;
  }
  if (ref->rawPath.front() == '/') {
    result += removeDotSegments(ref->rawPath);
  } else {
    const std::string basePath = base.rawPath.empty() ? "/" : base.rawPath;
    result += removeDotSegments(basePath.substr(0, basePath.rfind('/') + 1) + ref->rawPath);
  }
  if (refHasQuery) result += "?" + ref->rawQuery;
  return result;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A header of the response, empty when it has none.
std::string responseHeader(HINTERNET request, DWORD query) {
  DWORD size = 0;
  api().WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                            WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!api().WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                                 WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  value.resize(size / sizeof(wchar_t));
  return platform::win32::narrow(value);
}

bool isChunked(HINTERNET request) {
  return asciiLower(responseHeader(request, WINHTTP_QUERY_TRANSFER_ENCODING)).find("chunked") != std::string::npos;
}

// Wine's WinHTTP fails a query with ERROR_INSUFFICIENT_BUFFER when it meets
// the last chunk of a chunked body already in its buffer (the head and a
// short body often arrive together). The body is complete then, and the
// next query says so by reporting nothing more to read.
bool lastChunkSeen(HINTERNET request) {
  DWORD available = 0;
  return isChunked(request) && api().WinHttpQueryDataAvailable(request, &available) && available == 0;
}

// The response's body length as Go reports it: none for a chunked body, zero
// for the statuses that never have one, else the stated Content-Length.
std::int64_t contentLengthOf(HINTERNET request, int status) {
  if (status == 204 || status == 304 || status / 100 == 1) return 0;
  if (isChunked(request)) return -1;
  const std::string length = responseHeader(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (length.empty() || length.size() > 18) return -1;
  std::int64_t n = 0;
  for (char c : length) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The client's extra certificate authority: a memory store with it, and the
// certificate itself to recognise it as a chain's root.
struct ExtraCa {
  StoreHandle store;
  CertHandle cert;
};

Expected<std::string> readWholeFile(const std::string& path) {
  auto file = platform::systemFileSystem().openRead(path);
  if (!file) return fail(file.error());
  std::string data;
  char buffer[16384];
  for (;;) {
    auto got = file->read(buffer, sizeof buffer);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    data.append(buffer, *got);
  }
  return data;
}

Expected<ExtraCa> loadExtraCa(const std::string& path) {
  auto pem = readWholeFile(path);
  if (!pem) return fail(Error::wrap("reading CA file", pem.error()));
  DWORD size = 0;
  if (!api().CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr)) {
    return fail(Error::wrap(fmt::format("reading CA file {}", path), platform::lastOsError("CryptStringToBinary")));
  }
  std::vector<BYTE> der(size);
  if (!api().CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                  &size, nullptr, nullptr)) {
    return fail(Error::wrap(fmt::format("reading CA file {}", path), platform::lastOsError("CryptStringToBinary")));
  }
  ExtraCa ca;
  ca.cert.reset(api().CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), size));
  if (!ca.cert) {
    return fail(Error::wrap(fmt::format("reading CA file {}", path), platform::lastOsError("CertCreateCertificateContext")));
  }
  ca.store.reset(api().CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!ca.store) return fail(platform::lastOsError("CertOpenStore"));
  if (!api().CertAddCertificateContextToStore(ca.store.get(), ca.cert.get(), CERT_STORE_ADD_ALWAYS, nullptr)) {
    return fail(platform::lastOsError("CertAddCertificateContextToStore"));
  }
  return ca;
}

LONG verifySslPolicy(PCCERT_CHAIN_CONTEXT chain, const std::wstring& host, DWORD ignore) {
  HTTPSPolicyCallbackData https{};
  https.cbStruct = sizeof https;
  https.dwAuthType = AUTHTYPE_SERVER;
  https.fdwChecks = ignore;
  https.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA para{};
  para.cbSize = sizeof para;
  para.pvExtraPolicyPara = &https;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!api().CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status)) {
    return static_cast<LONG>(GetLastError());
  }
  return status.dwError;
}

bool sameCertificate(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  return a->cbCertEncoded == b->cbCertEncoded && std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

// One request of an exchange (the first, or one after a redirect).
struct Attempt {
  std::string url;
  Url parsed;
  bool secure = false;
  INTERNET_PORT port = 0;
  std::string addr;  // host:port dialled, for the texts
  std::optional<Url> proxy;
  std::string proxyAddr;
  std::optional<ProxyCredentials> proxyCredentials;
  InternetHandle connect;
  InternetHandle request;
  Progress progress;
  Bound connectBound;
  Bound tlsBound;
};

// Failures of a request on a connection kept from an earlier one that the
// server had closed meanwhile: the request is sent once more on a new one,
// as Go does for a GET.
bool staleConnection(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_RESEND_REQUEST:
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return true;
    default:
      return false;
  }
}

class WinHttpClient final : public HttpClient {
 public:
  WinHttpClient(HttpClientSettings settings, std::optional<ExtraCa> extraCa)
      : settings_(std::move(settings)), extraCa_(std::move(extraCa)) {}

  // The direct session, opened before the client is handed out.
  Status open() {
    auto session = sessionFor("");
    if (!session) return fail(session.error());
    return {};
  }

  using HttpClient::get;
  Status get(const std::string& url, const HttpRequestOptions& options, const HeadHandler& onHead,
             const DataHandler& onData) override {
    const Deadline deadline(settings_.totalTimeout);
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
      auto parsed = http::checkRequestUrl(current);
      if (!parsed) return fail(parsed.error());
      // Each hop's route is decided anew: a redirect may lead to a host
      // that the settings send another way.
      const ProxyRoute route = router_.routeFor(current);
      if (settings_.routeLog) settings_.routeLog(describeRoute(current, route));
      Attempt attempt;
      for (int tries = 0;; ++tries) {
        attempt = Attempt{};
        attempt.url = current;
        attempt.parsed = *parsed;
        auto sent = send(attempt, route, options, deadline);
        if (sent) break;
        if (tries > 0 || attempt.progress.connecting || !attempt.progress.sending || !sent.error().osCode() ||
            !staleConnection(static_cast<DWORD>(*sent.error().osCode()))) {
          return sent;
        }
      }
      DWORD status = 0;
      DWORD size = sizeof status;
      if (!api().WinHttpQueryHeaders(attempt.request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                     WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        const DWORD code = GetLastError();
        return fail(withCode(http::requestError(current, winHttpErrorText(code)), code));
      }
      const int statusCode = static_cast<int>(status);
      if (isRedirect(statusCode)) {
        // A redirect without a Location is the final answer, as in Go.
        const std::string location = responseHeader(attempt.request.get(), WINHTTP_QUERY_LOCATION);
        if (!location.empty()) {
          auto next = resolveLocation(attempt.parsed, location);
          if (!next) {
            return fail(http::requestError(current, fmt::format("failed to parse Location header {}: {}",
                                                                goQuote(location), next.error().message())));
          }
          if (redirects == kHttpMaxRedirects) return fail(http::tooManyRedirectsError(*next));
          if (auto allowed = http::checkRedirect(current, *next); !allowed) return allowed;
          current = std::move(*next);
          continue;
        }
      }
      HttpHead head;
      head.status = statusCode;
      head.contentLength = contentLengthOf(attempt.request.get(), statusCode);
      head.contentRange = trimSpace(responseHeader(attempt.request.get(), WINHTTP_QUERY_CONTENT_RANGE));
      head.etag = trimSpace(responseHeader(attempt.request.get(), WINHTTP_QUERY_ETAG));
      head.lastModified = trimSpace(responseHeader(attempt.request.get(), WINHTTP_QUERY_LAST_MODIFIED));
      if (auto handled = onHead(head); !handled) return handled;
      if (head.contentLength == 0) return {};
      return readBody(attempt, head, deadline, onData);
    }
  }

 private:
  // One session per proxy ("" for none), kept for the client's life: Wine
  // takes the proxy of the session only, not one set on a request.
  Expected<HINTERNET> sessionFor(const std::string& proxy) {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    if (auto found = sessions_.find(proxy); found != sessions_.end()) return found->second.get();
    const std::wstring agent = platform::win32::wide(kHttpUserAgent);
    const std::wstring proxyName = platform::win32::wide(proxy);
    InternetHandle session(proxy.empty() ? api().WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                                         : api().WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                                             proxyName.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return fail(platform::lastOsError("WinHttpOpen"));
    // TLS 1.2 and later, as Go's client; older systems know no TLS 1.3.
    if (!setDword(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
                  WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3)) {
      setDword(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2);
    }
    setDword(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
    if (settings_.keepAlive > 0ms) {
      // Best effort: systems before Windows 10 2004 (and Wine) keep their own.
      const auto period = static_cast<ULONG>(std::min<std::int64_t>(settings_.keepAlive.count(), ULONG_MAX));
      TcpKeepAlive keepAlive{1, period, period};
      api().WinHttpSetOption(session.get(), kOptionTcpKeepAlive, &keepAlive, sizeof keepAlive);
    }
    HINTERNET handle = session.get();
    sessions_.emplace(proxy, std::move(session));
    return handle;
  }

  Error proxyDialError(const Attempt& a, DWORD code, std::string_view detail) const {
    return withCode(http::requestError(a.url, fmt::format("proxyconnect tcp: {}", detail)), code);
  }

  // Connection, TLS handshake, request and response head of one attempt.
  Status send(Attempt& a, const ProxyRoute& route, const HttpRequestOptions& options, const Deadline& deadline) {
    a.secure = a.parsed.scheme == "https";
    a.addr = http::dialAddress(a.parsed);
    const std::string portText = a.addr.substr(a.addr.rfind(':') + 1);
    const long port = std::strtol(portText.c_str(), nullptr, 10);
    if (port <= 0 || port > 65535) {
      return fail(http::requestError(a.url, fmt::format("dial tcp {}: address {}: invalid port", a.addr, portText)));
    }
    a.port = static_cast<INTERNET_PORT>(port);
    if (deadline.passed()) {
      return fail(http::timeoutError(http::TimeLimit::Total, a.url, a.addr, deadline.total(), false));
    }

    if (!route.proxy.empty()) {
      auto proxyUrl = parseUrl(route.proxy);
      if (!proxyUrl) {
        return fail(http::requestError(a.url, fmt::format("proxyconnect tcp: {}", proxyUrl.error().message())));
      }
      if (proxyUrl->scheme != "http") {
        return fail(http::requestError(
            a.url, fmt::format("proxyconnect tcp: proxy scheme {} is not supported", goQuote(proxyUrl->scheme))));
      }
      a.proxyAddr = http::dialAddress(*proxyUrl);
      a.proxy = std::move(*proxyUrl);
      a.proxyCredentials = proxyCredentials(route.proxy);
    }
    auto session = sessionFor(a.proxyAddr);
    if (!session) return fail(session.error());

    a.connect.reset(api().WinHttpConnect(*session, platform::win32::wide(a.parsed.hostname()).c_str(), a.port, 0));
    if (!a.connect) return fail(failure(a, GetLastError(), false));
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (a.secure) flags |= WINHTTP_FLAG_SECURE;
    // The target is escaped already (pure ASCII); no accept types, so no
    // Accept header.
    a.request.reset(api().WinHttpOpenRequest(a.connect.get(), L"GET", platform::win32::wide(a.parsed.requestTarget()).c_str(),
                                             nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!a.request) return fail(failure(a, GetLastError(), false));
    HINTERNET request = a.request.get();

    // Redirects are followed here, the same way on every Windows and on
    // Wine; cookies are not kept, as in Go's default client. A connection
    // opened while an unknown root was let through is never kept for another
    // request: Wine pools connections across sessions, and a client without
    // the extra authority would reuse it unverified.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    if (a.secure && extraCa_) disabled |= WINHTTP_DISABLE_KEEP_ALIVE;
    if (!setDword(request, WINHTTP_OPTION_DISABLE_FEATURE, disabled)) {
      return fail(platform::lastOsError("WinHttpSetOption(WINHTTP_OPTION_DISABLE_FEATURE)"));
    }
    if (a.secure && extraCa_) {
      // Only an unknown root is let through, and only because verifyExtraCa
      // checks the chain against the extra authority before the answer is
      // read; names, dates and usage are still WinHTTP's to refuse.
      if (!setDword(request, WINHTTP_OPTION_SECURITY_FLAGS, SECURITY_FLAG_IGNORE_UNKNOWN_CA)) {
        return fail(platform::lastOsError("WinHttpSetOption(WINHTTP_OPTION_SECURITY_FLAGS)"));
      }
    }
    if (auto given = giveProxyCredentials(a, route); !given) return given;
    if (auto added = addRangeHeaders(request, options); !added) return added;
    api().WinHttpSetStatusCallback(request, onStatus,
                                   WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                       WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                   0);

    const Bound total = bound(0ms, http::TimeLimit::Total, deadline);
    a.connectBound = bound(settings_.connectTimeout, http::TimeLimit::Connect, deadline);
    a.tlsBound = bound(settings_.tlsHandshakeTimeout, http::TimeLimit::TlsHandshake, deadline);
    a.progress.header = bound(settings_.responseHeaderTimeout, http::TimeLimit::ResponseHeader, deadline);
    a.progress.steps = {deadline.set() ? total.ms : 0, a.connectBound.ms, total.ms};
    // Until the request goes out, the only reading is the TLS handshake (and
    // a proxy's answer to CONNECT); the callback switches to the head's limit.
    if (!setTimeouts(request, a.progress.steps, a.secure ? a.tlsBound : a.progress.header)) {
      return fail(platform::lastOsError("WinHttpSetTimeouts"));
    }
    if (!api().WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                                  reinterpret_cast<DWORD_PTR>(&a.progress))) {
      return fail(failure(a, GetLastError(), false));
    }
    a.progress.connected = a.progress.sending = true;
    if (a.secure && extraCa_) {
      if (auto verified = verifyExtraCa(a); !verified) return verified;
    }
    if (deadline.passed()) {
      return fail(http::timeoutError(http::TimeLimit::Total, a.url, a.addr, deadline.total(), false));
    }
    a.progress.header = bound(settings_.responseHeaderTimeout, http::TimeLimit::ResponseHeader, deadline);
    if (!setTimeouts(request, a.progress.steps, a.progress.header)) return fail(platform::lastOsError("WinHttpSetTimeouts"));
    if (!api().WinHttpReceiveResponse(request, nullptr)) return fail(failure(a, GetLastError(), false));
    return answerProxyChallenge(a, deadline);
  }

  // Range and If-Range, on this request of the exchange as on every other.
  static Status addRangeHeaders(HINTERNET request, const HttpRequestOptions& options) {
    if (!options.range) return {};
    std::string lines = "Range: " + rangeHeaderValue(*options.range);
    if (!options.ifRange.empty()) lines += "\r\nIf-Range: " + options.ifRange;
    const std::wstring wide = platform::win32::wide(lines);
    if (!api().WinHttpAddRequestHeaders(request, wide.c_str(), static_cast<DWORD>(wide.size()),
                                        WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return fail(platform::lastOsError("WinHttpAddRequestHeaders"));
    }
    return {};
  }

  // The proxy URL's user name and password, for the proxy alone. A plain
  // request goes to the proxy itself, so the header rides on it from the
  // start, as in Go and curl. The CONNECT of a tunnel is WinHTTP's own:
  // the credentials are handed to it for the proxy, never as a header,
  // which would travel on through the tunnel to the server.
  Status giveProxyCredentials(const Attempt& a, const ProxyRoute& route) {
    if (!a.proxyCredentials) return {};
    HINTERNET request = a.request.get();
    if (!a.secure) {
      const std::wstring header = platform::win32::wide("Proxy-Authorization: " + proxyAuthorization(route.proxy).value_or(""));
      if (!api().WinHttpAddRequestHeaders(request, header.c_str(), static_cast<DWORD>(header.size()),
                                          WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return fail(platform::lastOsError("WinHttpAddRequestHeaders"));
      }
      return {};
    }
    return setProxyCredentials(a);
  }

  Status setProxyCredentials(const Attempt& a) {
    const std::wstring user = platform::win32::wide(a.proxyCredentials->user);
    const std::wstring password = platform::win32::wide(a.proxyCredentials->password);
    if (!api().WinHttpSetCredentials(a.request.get(), WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                     user.c_str(), password.c_str(), nullptr)) {
      return fail(platform::lastOsError("WinHttpSetCredentials"));
    }
    return {};
  }

  // A proxy that asks for Basic credentials on the tunnel's CONNECT gets
  // them once more, as WinHTTP's authentication sequence has it; a 407 that
  // remains is the answer the caller sees.
  Status answerProxyChallenge(Attempt& a, const Deadline& deadline) {
    if (!a.secure || !a.proxyCredentials) return {};
    HINTERNET request = a.request.get();
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!api().WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) ||
        status != 407) {
      return {};
    }
    DWORD supported = 0;
    DWORD first = 0;
    DWORD target = 0;
    if (!api().WinHttpQueryAuthSchemes(request, &supported, &first, &target) ||
        (supported & WINHTTP_AUTH_SCHEME_BASIC) == 0) {
      return {};
    }
    if (auto given = setProxyCredentials(a); !given) return given;
    if (deadline.passed()) {
      return fail(http::timeoutError(http::TimeLimit::Total, a.url, a.addr, deadline.total(), false));
    }
    if (!api().WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                                  reinterpret_cast<DWORD_PTR>(&a.progress)) ||
        !api().WinHttpReceiveResponse(request, nullptr)) {
      return fail(failure(a, GetLastError(), false));
    }
    return {};
  }

  // The server's chain must end in the system's roots or in exactly the
  // extra authority, and fit the host name.
  Status verifyExtraCa(const Attempt& a) {
    PCCERT_CONTEXT raw = nullptr;
    DWORD size = sizeof raw;
    if (!api().WinHttpQueryOption(a.request.get(), WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || raw == nullptr) {
      const DWORD code = GetLastError();
      return fail(
          withCode(http::tlsError(a.url, fmt::format("no server certificate: {}", winHttpErrorText(code))), code));
    }
    CertHandle server(raw);
    // The server's own intermediates travel in the certificate's store.
    StoreHandle extra(api().CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!extra || !api().CertAddStoreToCollection(extra.get(), extraCa_->store.get(), 0, 0) ||
        (server->hCertStore != nullptr && !api().CertAddStoreToCollection(extra.get(), server->hCertStore, 0, 0))) {
      return fail(platform::lastOsError("CertAddStoreToCollection"));
    }
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT rawChain = nullptr;
    if (!api().CertGetCertificateChain(nullptr, server.get(), nullptr, extra.get(), &para, 0, nullptr, &rawChain)) {
      const DWORD code = GetLastError();
      return fail(
          withCode(http::tlsError(a.url, fmt::format("failed to verify certificate: {}", platform::osErrorText(code))), code));
    }
    ChainHandle chain(rawChain);
    const std::string host = a.parsed.hostname();
    const std::wstring wideHost = platform::win32::wide(host);
    LONG verdict = verifySslPolicy(chain.get(), wideHost, 0);
    if (verdict == 0) return {};
    if (static_cast<DWORD>(verdict) == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT) && chain->cChain > 0) {
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
      if (simple->cElement > 0 &&
          sameCertificate(simple->rgpElement[simple->cElement - 1]->pCertContext, extraCa_->cert.get())) {
        verdict = verifySslPolicy(chain.get(), wideHost, SECURITY_FLAG_IGNORE_UNKNOWN_CA);
        if (verdict == 0) return {};
      }
    }
    return fail(withCode(http::tlsError(a.url, chainPolicyReason(verdict, host)), static_cast<DWORD>(verdict)));
  }

  // A failure of WinHTTP in the words of Go's net/http.
  Error failure(const Attempt& a, DWORD code, bool headDelivered) const {
    switch (code) {
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        if (a.proxy) {
          return proxyDialError(a, code, fmt::format("dial tcp: lookup {}: no such host", a.proxy->hostname()));
        }
        return withCode(http::noSuchHostError(a.url, a.parsed.hostname()), code);
      case ERROR_WINHTTP_CANNOT_CONNECT:
        if (a.proxy) {
          return proxyDialError(a, code, fmt::format("dial tcp {}: connect: connection refused", a.proxyAddr));
        }
        return withCode(http::connectionRefusedError(a.url, a.addr), code);
      case ERROR_WINHTTP_TIMEOUT:
      case WSAETIMEDOUT: {
        Bound fired = a.progress.header;
        if (!a.progress.connected) {
          fired = a.connectBound;
        } else if (a.secure && !a.progress.sending) {
          fired = a.tlsBound;
        }
        return withCode(
            http::timeoutError(fired.limit, a.url, a.proxy ? a.proxyAddr : a.addr, fired.value, headDelivered), code);
      }
      default:
        break;
    }
    // Wine reports a handshake that ran out of time as a failed one.
    if (code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR && a.secure && a.progress.connecting && !a.progress.sending &&
        SteadyClock::now() - a.progress.connectedAt >= std::chrono::milliseconds(a.tlsBound.ms) - 50ms) {
      return withCode(http::timeoutError(a.tlsBound.limit, a.url, a.addr, a.tlsBound.value, headDelivered), code);
    }
    if (isSecureFailure(code)) {
      return withCode(
          http::tlsError(a.url, secureFailureReason(a.progress.secureFailure, code, a.parsed.hostname())), code);
    }
    return withCode(http::requestError(a.url, winHttpErrorText(code)), code);
  }

  Status readBody(Attempt& a, const HttpHead& head, const Deadline& deadline, const DataHandler& onData) {
    HINTERNET request = a.request.get();
    std::vector<char> buffer(kHttpBodyBuffer);
    std::int64_t received = 0;
    // WinHTTP's limits are per call: the least rate is measured here, and a
    // read waits no longer than the moment the body would fall short of it.
    http::LowSpeedMeter lowSpeed(settings_.lowSpeedBytes, settings_.lowSpeedWindow, SteadyClock::now());
    const auto tooSlow = [&] { return fail(http::lowSpeedError(settings_.lowSpeedBytes, settings_.lowSpeedWindow)); };
    for (;;) {
      if (deadline.passed()) {
        return fail(http::timeoutError(http::TimeLimit::Total, a.url, a.addr, deadline.total(), true));
      }
      // A read that waits longer than this is a stalled body (or the end of
      // the whole exchange's time).
      Bound stall = bound(settings_.stallTimeout, http::TimeLimit::Stall, deadline);
      bool lowSpeedBound = false;
      if (lowSpeed.active()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(lowSpeed.deadline() - SteadyClock::now());
        const int ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, INT_MAX));
        if (ms < stall.ms) {
          stall.ms = ms;
          lowSpeedBound = true;
        }
      }
      if (!setTimeouts(request, a.progress.steps, stall)) return fail(platform::lastOsError("WinHttpSetTimeouts"));
      // Asking what is there first makes a read return what has come rather
      // than wait to fill the buffer (Wine's does).
      DWORD available = 0;
      DWORD got = 0;
      if (!api().WinHttpQueryDataAvailable(request, &available) ||
          (available > 0 &&
           !api().WinHttpReadData(request, buffer.data(), std::min<DWORD>(available, static_cast<DWORD>(buffer.size())),
                                  &got))) {
        const DWORD code = GetLastError();
        if (code == ERROR_INSUFFICIENT_BUFFER && lastChunkSeen(request)) return {};
        if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
          if (lowSpeedBound) return tooSlow();
          return fail(withCode(http::timeoutError(stall.limit, a.url, a.addr, stall.value, true), code));
        }
        if (staleConnection(code) && (head.contentLength >= 0 || isChunked(request))) {
          return fail(withCode(http::unexpectedEofError(), code));
        }
        return fail(Error::os(fmt::format("read: {}", winHttpErrorText(code)), code, ErrorKind::Other));
      }
      if (got == 0) {
        if (head.contentLength >= 0 && received < head.contentLength) return fail(http::unexpectedEofError());
        return {};
      }
      received += got;
      const auto now = SteadyClock::now();
      lowSpeed.add(got, now);
      if (auto taken = onData(std::string_view(buffer.data(), got)); !taken) return taken;
      // The last bytes of a body end it, however late they came.
      if ((head.contentLength < 0 || received < head.contentLength) && lowSpeed.tooSlow(now)) return tooSlow();
    }
  }

  HttpClientSettings settings_;
  std::optional<ExtraCa> extraCa_;
  ProxyRouter router_{[](std::string_view name) { return platform::getEnv(name); }, win32::createSystemProxySettings()};
  std::mutex sessionsMutex_;
  std::map<std::string, InternetHandle> sessions_;
};

}  // namespace

Expected<std::unique_ptr<HttpClient>> createHttpClient(const HttpClientSettings& settings) {
  if (const auto& loaded = win32::loadWinHttp(); !loaded) return fail(loaded.error());
  std::optional<ExtraCa> extraCa;
  if (!settings.extraCaFile.empty()) {
    auto loaded = loadExtraCa(settings.extraCaFile);
    if (!loaded) return fail(loaded.error());
    extraCa = std::move(*loaded);
  }
  auto client = std::make_unique<WinHttpClient>(settings, std::move(extraCa));
  if (auto opened = client->open(); !opened) return fail(opened.error());
  return std::unique_ptr<HttpClient>(std::move(client));
}

}  // namespace updater::net
