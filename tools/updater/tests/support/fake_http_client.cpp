#include "support/fake_http_client.h"

#include <gtest/gtest.h>

namespace updater::testing {

Status FakeHttpClient::get(const std::string& url, const HeadHandler& onHead, const DataHandler& onData) {
  requests_.push_back(url);
  if (script_.empty()) {
    ADD_FAILURE() << "unscripted request: " << url;
    return fail(std::string("unscripted request"));
  }
  FakeResponse r = std::move(script_.front());
  script_.pop_front();
  if (r.noResponse) return fail(*r.noResponse);
  if (auto ok = onHead({r.status, r.contentLength}); !ok) return ok;
  for (const std::string& piece : r.pieces) {
    if (auto ok = onData(piece); !ok) return ok;
  }
  if (r.bodyError) return fail(*r.bodyError);
  return {};
}

}  // namespace updater::testing
