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
  std::vector<std::string> pieces;  // the body, piece by piece
  std::optional<Error> bodyError;   // the body fails after its pieces
};

// An HTTP client that answers each request with the next scripted exchange,
// the way the real clients call their handlers.
class FakeHttpClient : public net::HttpClient {
 public:
  void push(FakeResponse response) { script_.push_back(std::move(response)); }
  const std::vector<std::string>& requests() const { return requests_; }

  Status get(const std::string& url, const HeadHandler& onHead, const DataHandler& onData) override;

 private:
  std::deque<FakeResponse> script_;
  std::vector<std::string> requests_;
};

}  // namespace updater::testing
