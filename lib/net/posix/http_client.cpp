/*
 * Performs HTTP GETs with libcurl, one exchange at a time, on one easy handle driven through a
 * multi handle. get checks each URL, runs it through runHop and follows redirects itself, so that
 * each hop gets its own checks and proxy route. While runHop drives the transfer, libcurl calls
 * onHeaderLine and onBody, which find the exchange through current_, fill its hop and pass head
 * and body to the caller's handlers. The same loop enforces the time and speed limits. Handles,
 * error buffer and current_ are shared by all calls, so two gets must not overlap on one client.
 */
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/on_exit.h"
#include "net/http_client.h"
#include "net/http_client_internal.h"
#include "platform/env.h"
#include "platform/file.h"

namespace updater::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest libcurl sleeps between looks at the time limits.
constexpr milliseconds kPollInterval{50};

// Other 3xx codes, 304 among them, go to the caller as final responses.
bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a header byte above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Also takes off the line end, so the "\r\n" that closes a header block becomes empty;
// onHeaderLine recognises the end of the block by that.
std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Adds a line to a header list; false when libcurl found no memory for it,
// the list then as it was.
bool appendHeader(curl_slist*& list, const std::string& line) {
  // libcurl copies the line, so a temporary will do. The result goes through grown because
  // assigning a null straight to list would lose the lines already in it.
  curl_slist* grown = curl_slist_append(list, line.c_str());
  if (grown == nullptr) return false;
  list = grown;
  return true;
}

// What every request carries: no Accept and no Proxy-Connection, which
// libcurl would add of its own.
bool appendHeaders(curl_slist*& list) {
  // A name with nothing after its colon tells libcurl to leave that header out.
  return appendHeader(list, "Accept:") && appendHeader(list, "Proxy-Connection:");
}

milliseconds sinceStart(curl_off_t micros) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::microseconds(micros));
}

// One request of an exchange (the first or a redirect), as the callbacks see it.
struct Hop {
  std::string url;
  Url parsed;
  Clock::time_point start;
  // The response whose header lines are coming in.
  int status = 0;
  // -1 stands for a length that is missing or could not be read.
  std::int64_t contentLength = -1;
  bool chunked = false;
  std::string location;
  std::string contentRange;
  std::string etag;
  std::string lastModified;
  // The final response's head is complete (and delivered); or this response
  // is a redirect that is followed, whose body is dropped.
  bool headDone = false;
  bool redirecting = false;
  Clock::time_point lastData;
};

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(HttpClientSettings settings, CURL* easy, CURLM* multi)
      : settings_(std::move(settings)), easy_(easy), multi_(multi) {}
  // runHop takes the easy handle out of the multi handle before it returns, so none is attached
  // here. The header list goes last because the easy handle holds only a pointer to it.
  ~CurlHttpClient() override {
    curl_multi_cleanup(multi_);
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  // libcurl holds the addresses of this object and of its error buffer, so a client must stay
  // where it was built. Deleting the copies rules out moves as well.
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  // Must succeed once before the first get; sets the options that stay the same for all requests.
  Status configure();
  using HttpClient::get;
  Status get(const std::string& url, const HttpRequestOptions& options, const HeadHandler& onHead,
             const DataHandler& onData) override;

 private:
  // The state of one get call. hop is replaced for each request, while the start time, the pending
  // buffer and the handlers last for the whole exchange. The handler pointers borrow get's
  // arguments.
  struct Exchange {
    const HeadHandler* onHead = nullptr;
    const DataHandler* onData = nullptr;
    Clock::time_point start;
    Hop hop;
    bool headDelivered = false;
    // A callback can answer libcurl only with a byte count, so the handler's own error waits here
    // until runHop returns it.
    std::optional<Error> handlerError;
    // Body bytes not yet handed on: libcurl passes at most 16 KiB per call,
    // and the handler gets what arrived in one pass, up to kHttpBodyBuffer.
    std::string pending;
    // The final response's body against the least rate, from its head on.
    http::LowSpeedMeter lowSpeed;
  };

  // Hands the pending bytes to onData; false when the handler refused them.
  static bool deliver(Exchange& exchange);

  static size_t onHeaderLine(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static CURLcode onSslContext(CURL* easy, void* sslContext, void* self);

  // One request; the exchange's hop says how it ended.
  Status runHop(Exchange& exchange);
  std::optional<http::TimeLimit> limitRunOut(const Exchange& exchange, Clock::time_point now) const;
  Error curlError(const Exchange& exchange, CURLcode code, const char* detail) const;

  HttpClientSettings settings_;
  CURL* easy_;
  CURLM* multi_;
  // The standing headers of requests without a range; libcurl does not copy the list, so it must
  // outlive its use by easy_.
  curl_slist* headers_ = nullptr;
  ProxyRouter router_{[](std::string_view name) { return platform::getEnv(name); }, nullptr};
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  // Points at a local of the get under way, so it is valid only while that call runs.
  Exchange* current_ = nullptr;
};

// libcurl calls this once for each complete header line, the status line and the closing blank
// line included. Returning the line's size accepts it; any other number aborts the transfer. The
// data has no terminating zero, hence the copies into std::string before parsing.
size_t CurlHttpClient::onHeaderLine(char* data, size_t size, size_t count, void* self) {
  auto& client = *static_cast<CurlHttpClient*>(self);
  Exchange& ex = *client.current_;
  Hop& hop = ex.hop;
  const std::string_view line(data, size * count);
  if (startsWithNoCase(line, "HTTP/")) {
    // A new response (after a 1xx one): start afresh.
    const auto blank = line.find(' ');
    // In "HTTP/1.1 206 Partial Content" the first blank is at 8, so the three characters from 9
    // give 206. A line without a blank gives 0, which the check for codes below 200 keeps from
    // counting as a final response.
    hop.status = blank == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
    hop.contentLength = -1;
    hop.chunked = false;
    hop.location.clear();
    hop.contentRange.clear();
    hop.etag.clear();
    hop.lastModified.clear();
    return line.size();
  }
  if (startsWithNoCase(line, "content-length:")) {
    const std::string value(trimLine(line.substr(15)));
    char* end = nullptr;
    const long long n = std::strtoll(value.c_str(), &end, 10);
    // The whole value has to be a number: "12abc" stops the parse at "a" and the length stays -1.
    if (!value.empty() && end != nullptr && *end == '\0' && n >= 0) hop.contentLength = n;
    return line.size();
  }
  if (startsWithNoCase(line, "transfer-encoding:")) {
    hop.chunked = trimLine(line.substr(18)).find("chunked") != std::string_view::npos;
    return line.size();
  }
  if (startsWithNoCase(line, "location:")) {
    hop.location = trimLine(line.substr(9));
    return line.size();
  }
  if (startsWithNoCase(line, "content-range:")) {
    hop.contentRange = trimLine(line.substr(14));
    return line.size();
  }
  if (startsWithNoCase(line, "etag:")) {
    hop.etag = trimLine(line.substr(5));
    return line.size();
  }
  if (startsWithNoCase(line, "last-modified:")) {
    hop.lastModified = trimLine(line.substr(14));
    return line.size();
  }
  // The blank line after a 1xx response ends here too: the real response follows with a status
  // line of its own.
  if (!trimLine(line).empty() || hop.status < 200) return line.size();

  // The end of a final response's header block.
  if (isFollowedRedirect(hop.status) && !hop.location.empty()) {
    // A redirect status without a Location does not get here; it has nowhere to lead and is
    // delivered like any final response.
    hop.redirecting = true;
    return line.size();
  }
  hop.headDone = true;
  // The stall limit and the first low-speed window both count from the arrival of the head.
  hop.lastData = Clock::now();
  ex.lowSpeed = http::LowSpeedMeter(client.settings_.lowSpeedBytes, client.settings_.lowSpeedWindow, hop.lastData);
  HttpHead head;
  head.status = hop.status;
  // As Go's net/http: no length for a chunked body, none at all for 204 and 304.
  head.contentLength = hop.chunked ? -1 : hop.contentLength;
  if (hop.status == 204 || hop.status == 304) head.contentLength = 0;
  head.contentRange = hop.contentRange;
  head.etag = hop.etag;
  head.lastModified = hop.lastModified;
  // From here on errors read as errors of the body, without the URL in front.
  ex.headDelivered = true;
  if (auto handled = (*ex.onHead)(head); !handled) {
    ex.handlerError = handled.error();
    // Zero makes libcurl end the transfer with a write error, which runHop passes over in favour
    // of handlerError.
    return 0;
  }
  return line.size();
}

size_t CurlHttpClient::onBody(char* data, size_t size, size_t count, void* self) {
  auto& client = *static_cast<CurlHttpClient*>(self);
  Exchange& ex = *client.current_;
  const size_t total = size * count;
  ex.hop.lastData = Clock::now();
  // The body of a followed redirect is accepted and dropped. Returning less than total would abort
  // the transfer, and the connection could not serve the next hop.
  if (ex.hop.redirecting || !ex.hop.headDone) return total;
  ex.lowSpeed.add(total, ex.hop.lastData);
  std::string_view rest(data, total);
  while (!rest.empty()) {
    // pending is below kHttpBodyBuffer whenever this line runs, because a full buffer is delivered
    // and cleared at once; so take is never empty and the loop ends. Were the buffer 64 KiB with
    // 60 in it, a 16 KiB piece would be split into 4 and 12. The remainder waits for the deliver
    // in runHop.
    const std::string_view take = rest.substr(0, kHttpBodyBuffer - ex.pending.size());
    ex.pending.append(take);
    rest.remove_prefix(take.size());
    if (ex.pending.size() == kHttpBodyBuffer && !deliver(ex)) return 0;
  }
  return total;
}

// An empty buffer makes no call, so a response without a body never reaches onData. The buffer is
// cleared even when the handler refuses, so the same bytes are not offered twice.
bool CurlHttpClient::deliver(Exchange& ex) {
  if (ex.pending.empty()) return true;
  auto handled = (*ex.onData)(ex.pending);
  ex.pending.clear();
  if (!handled) {
    ex.handlerError = handled.error();
    return false;
  }
  return true;
}

CURLcode CurlHttpClient::onSslContext(CURL*, void* sslContext, void* self) {
  // The extra authority joins the system's, which libcurl has loaded already.
  auto& client = *static_cast<CurlHttpClient*>(self);
  // The store belongs to the SSL context and must not be freed here. The cast holds only while
  // libcurl is built on OpenSSL.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (store == nullptr || X509_STORE_load_file(store, client.settings_.extraCaFile.c_str()) != 1) {
    // This code stops the handshake, and curlError turns it into a TLS error.
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

Status CurlHttpClient::configure() {
  const auto check = [](CURLcode code, std::string_view what) -> Status {
    if (code != CURLE_OK) return fail(fmt::format("http client: {}: {}", what, curl_easy_strerror(code)));
    return {};
  };
  if (!appendHeaders(headers_)) return fail("http client: out of memory");
  // Cut to whole seconds: 1500 ms become 1, and anything under a second becomes 0, which turns
  // keep-alive off.
  const auto keepAliveSeconds =
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(settings_.keepAlive).count());
  // libcurl copies string options, so this local may go out of scope; the error buffer and the
  // header list are not copied and have to be members.
  const std::string userAgent(kHttpUserAgent);
  // The calls all run while this list is built; the loop then reports the first that failed, under
  // its option's name.
  for (auto [code, what] : {
           // Some of these carry the design. FOLLOWLOCATION is off because get follows redirects
           // itself. SUPPRESS_CONNECT_HEADERS keeps a proxy's answer to CONNECT away from
           // onHeaderLine, which would take its 200 for the final head. VERIFYHOST 2 demands that
           // the certificate match the host name. NOSIGNAL keeps libcurl from using signals, which
           // do not mix with threads.
           std::pair{curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L), "NOSIGNAL"},
           {curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_), "ERRORBUFFER"},
           {curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https"), "PROTOCOLS_STR"},
           {curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L), "FOLLOWLOCATION"},
           {curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)), "HTTP_VERSION"},
           {curl_easy_setopt(easy_, CURLOPT_USERAGENT, userAgent.c_str()), "USERAGENT"},
           {curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_), "HTTPHEADER"},
           {curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L), "SUPPRESS_CONNECT_HEADERS"},
           {curl_easy_setopt(easy_, CURLOPT_NOPROXY, ""), "NOPROXY"},
           {curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L), "SSL_VERIFYPEER"},
           {curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L), "SSL_VERIFYHOST"},
           {curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(kHttpBodyBuffer)), "BUFFERSIZE"},
           {curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlHttpClient::onHeaderLine), "HEADERFUNCTION"},
           {curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this), "HEADERDATA"},
           {curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlHttpClient::onBody), "WRITEFUNCTION"},
           {curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this), "WRITEDATA"},
           {curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, keepAliveSeconds > 0 ? 1L : 0L), "TCP_KEEPALIVE"},
       }) {
    if (auto ok = check(code, what); !ok) return ok;
  }
  if (keepAliveSeconds > 0) {
    if (auto ok = check(curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, keepAliveSeconds), "TCP_KEEPIDLE"); !ok) {
      return ok;
    }
    if (auto ok = check(curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, keepAliveSeconds), "TCP_KEEPINTVL"); !ok) {
      return ok;
    }
  }
  if (settings_.connectTimeout.count() > 0) {
    // libcurl's connect phase ends with the TLS handshake, which has a limit
    // of its own; the loop of runHop tells the two apart.
    const auto limit = settings_.connectTimeout + settings_.tlsHandshakeTimeout;
    if (auto ok = check(curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count())),
                        "CONNECTTIMEOUT_MS");
        !ok) {
      return ok;
    }
  }
  if (!settings_.extraCaFile.empty()) {
    // The content is not used: reading the file here makes a wrong path fail when the client is
    // created and not at the first https request. onSslContext loads it again by name.
    if (auto readable = platform::readFile(settings_.extraCaFile); !readable) {
      return fail(Error::wrap("http client: extra certificate authority", readable.error()));
    }
    if (auto ok = check(curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &CurlHttpClient::onSslContext),
                        "SSL_CTX_FUNCTION");
        !ok) {
      return ok;
    }
    if (auto ok = check(curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, this), "SSL_CTX_DATA"); !ok) return ok;
  }
  return {};
}

// Returns the limit that has run out, if there is one; a limit of zero is off. Total is measured
// over the whole exchange, redirects included, the others within the current hop.
std::optional<http::TimeLimit> CurlHttpClient::limitRunOut(const Exchange& ex, Clock::time_point now) const {
  const HttpClientSettings& s = settings_;
  if (s.totalTimeout.count() > 0 && now - ex.start >= s.totalTimeout) return http::TimeLimit::Total;
  const Hop& hop = ex.hop;
  if (hop.headDone || hop.redirecting) {
    if (s.stallTimeout.count() > 0 && now - hop.lastData >= s.stallTimeout) return http::TimeLimit::Stall;
    return std::nullopt;
  }
  // Where the request stands, from libcurl's clock of this hop (microseconds
  // from its start; zero for a step not reached yet).
  curl_off_t connected = 0;
  curl_off_t tlsDone = 0;
  curl_off_t sending = 0;
  curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &tlsDone);
  curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &sending);
  const auto elapsed = std::chrono::duration_cast<milliseconds>(now - hop.start);
  // A later step implies the earlier ones, so the latest is looked for first. With 900 ms elapsed
  // and sending at 250000 microseconds, the server has had 650 ms to answer.
  if (sending > 0) {
    if (s.responseHeaderTimeout.count() > 0 && elapsed - sinceStart(sending) >= s.responseHeaderTimeout) {
      return http::TimeLimit::ResponseHeader;
    }
    return std::nullopt;
  }
  // Name lookup comes before the connection and leaves connected at zero, so its time counts
  // against the connect limit.
  if (connected == 0) {
    if (s.connectTimeout.count() > 0 && elapsed >= s.connectTimeout) return http::TimeLimit::Connect;
    return std::nullopt;
  }
  // For plain http tlsDone stays zero for good, so the scheme has to be asked as well. The
  // handshake's time runs from the moment the connection stood.
  if (hop.parsed.scheme == "https" && tlsDone == 0 && s.tlsHandshakeTimeout.count() > 0 &&
      elapsed - sinceStart(connected) >= s.tlsHandshakeTimeout) {
    return http::TimeLimit::TlsHandshake;
  }
  return std::nullopt;
}

// Translates a libcurl failure into the shared error texts. The order matters: once the head is
// delivered only body errors apply, and a proxy's refusal is looked for before the code, which
// would not name the proxy's status.
Error CurlHttpClient::curlError(const Exchange& ex, CURLcode code, const char* detail) const {
  const std::string& url = ex.hop.url;
  const std::string reason = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  if (ex.headDelivered) {
    // The connection closed before the stated length had arrived.
    if (code == CURLE_PARTIAL_FILE) return http::unexpectedEofError();
    return Error(fmt::format("read body: {}", reason));
  }
  // The address libcurl tried last, as Go names it ("127.0.0.1:8080").
  std::string addr = http::dialAddress(ex.hop.parsed);
  // The pointer belongs to the easy handle and must not be freed. If no address was tried, as
  // after a failed lookup, addr stays the URL's own host and port.
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && ip[0] != '\0' &&
      curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port > 0) {
    // A colon marks an IPv6 address, which needs brackets to set off the port: "::1" and 8080 give
    // "[::1]:8080".
    addr = std::strchr(ip, ':') != nullptr ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
  }
  long connectStatus = 0;
  // The status is zero when no proxy answered a CONNECT, and 2xx when the tunnel was opened.
  if (curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectStatus) == CURLE_OK && connectStatus >= 300) {
    return http::proxyConnectRefusedError(url, static_cast<int>(connectStatus));
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return http::noSuchHostError(url, ex.hop.parsed.hostname());
    case CURLE_COULDNT_RESOLVE_PROXY:
      return http::requestError(url, fmt::format("proxyconnect tcp: dial tcp: lookup: no such host ({})", reason));
    case CURLE_COULDNT_CONNECT: {
      long osError = 0;
      // Stays zero when libcurl knows of no system error; its own text is used then.
      curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osError);
      if (osError == ECONNREFUSED) return http::connectionRefusedError(url, addr);
      if (osError != 0) return http::connectError(url, addr, std::strerror(static_cast<int>(osError)));
      return http::connectError(url, addr, reason);
    }
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl's own connect limit, which covers the TLS handshake too.
      return http::timeoutError(http::TimeLimit::Connect, url, addr, settings_.connectTimeout, false);
    case CURLE_PEER_FAILED_VERIFICATION:
      return http::tlsError(url, fmt::format("failed to verify certificate: {}", reason));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
      return http::tlsError(url, reason);
    case CURLE_GOT_NOTHING:
      // The server closed the connection without sending a single byte.
      return http::requestError(url, "EOF");
    default:
      return http::requestError(url, reason);
  }
}

// Runs the request described by ex.hop, which get must have filled afresh. Success means that
// libcurl finished the response; hop.redirecting then tells get whether to go on. Once added, the
// easy handle is removed on each way out, as it could not be added again for the next hop
// otherwise.
Status CurlHttpClient::runHop(Exchange& ex) {
  Hop& hop = ex.hop;
  // Worked out for each hop, since a redirect can lead to a host with another route.
  const ProxyRoute route = router_.routeFor(hop.url);
  if (settings_.routeLog) settings_.routeLog(describeRoute(hop.url, route));
  // Cleared so that curlError cannot show the text of an earlier request.
  errorBuffer_[0] = '\0';
  // An explicit proxy, "" for none, keeps libcurl from its own reading of
  // the environment, whose rules differ. A user name and password in the
  // proxy's URL go to the proxy alone, as Basic Proxy-Authorization, on
  // plain requests and on the CONNECT of a tunnel.
  if (curl_easy_setopt(easy_, CURLOPT_URL, hop.url.c_str()) != CURLE_OK ||
      curl_easy_setopt(easy_, CURLOPT_PROXY, route.proxy.c_str()) != CURLE_OK) {
    return fail(http::requestError(hop.url, "http client: cannot set the URL"));
  }
  if (CURLMcode added = curl_multi_add_handle(multi_, easy_); added != CURLM_OK) {
    return fail(http::requestError(hop.url, curl_multi_strerror(added)));
  }
  std::optional<http::TimeLimit> ranOut;
  bool tooSlow = false;
  std::optional<CURLcode> result;
  // Each pass lets libcurl work, hands on what arrived, looks for the end, then checks the limits
  // and sleeps. The end comes before the limits, so a transfer that has just finished is not
  // reported as timed out.
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
      curl_multi_remove_handle(multi_, easy_);
      return fail(http::requestError(hop.url, curl_multi_strerror(mc)));
    }
    // What this pass received goes on now, so that a slow body still shows
    // its progress.
    if (!deliver(ex)) break;
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &pending)) {
      // The message is gone once the handle is removed, so the result is copied out now.
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    if (result) break;
    const auto now = Clock::now();
    if ((ranOut = limitRunOut(ex, now))) break;
    if (hop.headDone && (tooSlow = ex.lowSpeed.tooSlow(now))) break;
    // Wakes early when a socket has something to do. During silence a limit is noticed up to about
    // 50 ms late.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
  }
  // Removing the handle ends a transfer cut short and closes its connection.
  curl_multi_remove_handle(multi_, easy_);
  // The handler's error goes first: after a refusal inside a callback result holds only libcurl's
  // write error, and after one in the loop's own deliver it holds nothing.
  if (ex.handlerError) return fail(*ex.handlerError);
  if (tooSlow) return fail(http::lowSpeedError(settings_.lowSpeedBytes, settings_.lowSpeedWindow));
  if (ranOut) {
    std::chrono::milliseconds limit{};
    switch (*ranOut) {
      case http::TimeLimit::Total: limit = settings_.totalTimeout; break;
      case http::TimeLimit::Connect: limit = settings_.connectTimeout; break;
      case http::TimeLimit::TlsHandshake: limit = settings_.tlsHandshakeTimeout; break;
      case http::TimeLimit::ResponseHeader: limit = settings_.responseHeaderTimeout; break;
      case http::TimeLimit::Stall: limit = settings_.stallTimeout; break;
    }
    return fail(http::timeoutError(*ranOut, hop.url, http::dialAddress(hop.parsed), limit, ex.headDelivered));
  }
  // result has a value here, because the other ways out of the loop have returned above.
  if (*result != CURLE_OK) return fail(curlError(ex, *result, errorBuffer_));
  return {};
}

Status CurlHttpClient::get(const std::string& url, const HttpRequestOptions& options, const HeadHandler& onHead,
                           const DataHandler& onData) {
  // The range headers join the client's own for this exchange, every hop
  // of it; the next exchange goes without them.
  curl_slist* headers = headers_;
  curl_slist* own = nullptr;
  // Runs on every return. The handle must point at headers_ again before own is freed, or it would
  // keep a pointer to freed lines.
  const OnExit restore([&] {
    if (own == nullptr) return;
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_slist_free_all(own);
  });
  if (options.range) {
    // own replaces the standing list for this exchange and does not add to it, so the common
    // headers go in again.
    bool listed = appendHeaders(own) && appendHeader(own, "Range: " + rangeHeaderValue(*options.range));
    // With If-Range a server whose copy has changed answers 200 with the whole body instead of 206
    // with a part; the head handler can tell the two apart by status.
    if (listed && !options.ifRange.empty()) listed = appendHeader(own, "If-Range: " + options.ifRange);
    if (!listed) return fail(http::requestError(url, "http client: out of memory"));
    headers = own;
  }
  if (curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers) != CURLE_OK) {
    return fail(http::requestError(url, "http client: cannot set the headers"));
  }
  Exchange ex;
  ex.pending.reserve(kHttpBodyBuffer);
  ex.onHead = &onHead;
  ex.onData = &onData;
  ex.start = Clock::now();
  current_ = &ex;
  std::string next = url;
  // The count is compared after a hop has run. With a limit of 10, redirects is 10 during the
  // eleventh request, and only a redirect from that one is refused.
  for (int redirects = 0;; ++redirects) {
    auto parsed = http::checkRequestUrl(next);
    if (!parsed) return fail(parsed.error());
    // Clears the previous response's status, headers and flags. ex.start is left alone, so
    // redirects do not extend the total limit.
    ex.hop = Hop{};
    ex.hop.url = next;
    ex.hop.parsed = std::move(*parsed);
    ex.hop.start = Clock::now();
    if (auto ran = runHop(ex); !ran) return ran;
    if (!ex.hop.redirecting) break;
    if (redirects == kHttpMaxRedirects) return fail(http::tooManyRedirectsError(ex.hop.location));
    // libcurl resolves the Location against the request's URL; a Location
    // it would not follow comes back as written.
    char* target = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
      // Copied because the string belongs to the easy handle, which the next hop reuses.
      next = target;
    } else {
      // The next round's checkRequestUrl judges this text like any other URL, so an unsupported
      // scheme ends there.
      next = ex.hop.location;
    }
    // Comes before the next runHop, so nothing is sent to a refused target.
    if (auto allowed = http::checkRedirect(ex.hop.url, next); !allowed) return allowed;
  }
  if (!ex.headDelivered) {
    // A response that ended without its header block's end (cannot happen
    // with a complete exchange, but the head is promised).
    return fail(http::requestError(url, "malformed HTTP response"));
  }
  return {};
}

}  // namespace

Expected<std::unique_ptr<HttpClient>> createHttpClient(const HttpClientSettings& settings) {
  static std::once_flag once;
  static CURLcode initialised = CURLE_OK;
  // libcurl's global setup runs once per process, even if several threads create clients together.
  // Its result is kept, so after a failure later calls report the same error.
  std::call_once(once, [] { initialised = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (initialised != CURLE_OK) return fail(fmt::format("http client: {}", curl_easy_strerror(initialised)));
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    // Either handle may be null here; libcurl's cleanup functions accept that.
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    return fail("http client: libcurl could not start");
  }
  // The client owns both handles from here on, so its destructor frees them if configure fails.
  auto client = std::make_unique<CurlHttpClient>(settings, easy, multi);
  if (auto configured = client->configure(); !configured) return fail(configured.error());
  return std::unique_ptr<HttpClient>(std::move(client));
}

}  // namespace updater::net
