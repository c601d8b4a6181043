/*
 * Plays back scripted exchanges in the order they were pushed, one per request, and passes on a
 * handler's refusal as the result. A request beyond the script fails the running test as well as
 * the call.
 */
#include "support/fake_http_client.h"

#include <gtest/gtest.h>

namespace updater::testing {

Status FakeHttpClient::get(const std::string& url, const net::HttpRequestOptions& options, const HeadHandler& onHead,
                           const DataHandler& onData) {
  requests_.push_back(url);
  options_.push_back(options);
  offered_.push_back(0);
  if (script_.empty()) {
    ADD_FAILURE() << "unscripted request: " << url;
    return fail(std::string("unscripted request"));
  }
  FakeResponse r = std::move(script_.front());
  script_.pop_front();
  if (r.noResponse) return fail(*r.noResponse);
  net::HttpHead head;
  head.status = r.status;
  head.contentLength = r.contentLength;
  head.contentRange = r.contentRange;
  head.etag = r.etag;
  head.lastModified = r.lastModified;
  if (auto ok = onHead(head); !ok) return ok;
  for (const std::string& piece : r.pieces) {
    // Counted before the handler runs, so a refused piece is included: refusing the second of
    // three gives 2.
    ++offered_.back();
    if (auto ok = onData(piece); !ok) return ok;
  }
  if (r.bodyError) return fail(*r.bodyError);
  return {};
}

}  // namespace updater::testing
