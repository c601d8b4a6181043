#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"

namespace updater::testing {

// One scripted exchange of FakeHttpClient.
struct FakeResponse {
  std::optional<Error> noResponse;  // the exchange fails before any head
  int status = 200;
  std::int64_t contentLength = -1;
  std::string contentRange;
  std::string etag;
  std::string lastModified;
  std::vector<std::string> pieces;  // the body, piece by piece
  std::optional<Error> bodyError;   // the body fails after its pieces
};

// An HTTP client that answers each request with the next scripted exchange,
// the way the real clients call their handlers.
class FakeHttpClient : public net::HttpClient {
 public:
  void push(FakeResponse response) { script_.push_back(std::move(response)); }
  const std::vector<std::string>& requests() const { return requests_; }
  // What each request asked beyond the URL, in the same order.
  const std::vector<net::HttpRequestOptions>& options() const { return options_; }
  // How many body pieces each request's data handler was given: a refusal
  // ends the body there.
  const std::vector<std::size_t>& piecesOffered() const { return offered_; }

  using net::HttpClient::get;
  Status get(const std::string& url, const net::HttpRequestOptions& options, const HeadHandler& onHead,
             const DataHandler& onData) override;

 private:
  std::deque<FakeResponse> script_;
  std::vector<std::string> requests_;
  std::vector<net::HttpRequestOptions> options_;
  std::vector<std::size_t> offered_;
};

}  // namespace updater::testing
