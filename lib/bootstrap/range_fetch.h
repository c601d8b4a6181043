#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"
#include "platform/file_system.h"

namespace updater {

// Byte ranges of one release archive whose size is known (the chunk index
// states it): over http(s), one request a range, or from the local file that
// a file:// URL names. A range arrives whole and exactly, or not at all.
//
// Over HTTP each request asks "Range: bytes=<first>-<last>". The answer must
// be 206 Partial Content with a Content-Range of exactly that range and the
// archive's size, and a Content-Length of the range's length; its body must
// end there. Anything else is refused with the cause: a 200 (a server that
// ignores ranges, or one whose archive changed, see below), another status,
// another Content-Range, no Content-Length, a body that goes on past the
// range (refused on the piece that crosses its end, so that no byte beyond
// the range reaches the handler, and the transfer ends there) or one that
// ends before it.
//
// The validator: every range must come from the same archive. The first
// 206 tells which one by its ETag, or by its Last-Modified when it has no
// strong ETag (net::ifRangeValidator); that value is kept and every later
// request carries it as If-Range, so that a server whose archive changed
// meanwhile answers 200 with the new whole, which is refused, rather than a
// 206 of other bytes. A later 206 whose validator of the same kind differs
// is refused too. A validator learnt before (from an earlier exchange about
// the same URL) may be handed in; the first request then carries it as well.
// A server that sends neither header cannot be asked conditionally: its
// ranges go without If-Range, and only the size in Content-Range stands
// between them and a changed archive (the caller checks each chunk's digest).
//
// From a file:// URL the file is opened at the first fetch and kept open;
// each fetch first checks that it holds exactly the archive's size.
class RangeFetcher {
 public:
  using DataHandler = net::HttpClient::DataHandler;

  // `client` serves http(s) URLs; it may be null for a file:// URL.
  RangeFetcher(std::string url, std::int64_t archiveSize, net::HttpClient* client, std::string validator = {});

  // Hands the bytes [offset, offset + length) of the archive to `onData`, in
  // order, in pieces of at most net::kHttpBodyBuffer bytes. An error of the
  // handler ends the fetch and comes back unchanged. A range outside the
  // archive is refused before any request; an empty one asks nothing.
  Status fetch(std::int64_t offset, std::int64_t length, const DataHandler& onData);

  // The If-Range value of the next request: the one handed in or learnt
  // from the first 206; empty while there is none.
  const std::string& validator() const { return validator_; }

  // Whether the last fetch failed on what the server answered (its status,
  // headers or a body past the range) or on a file:// archive of another
  // size, which asking again would not mend, rather than on the way (a
  // connection lost, a body cut short, a share out of reach).
  bool answerRefused() const { return answerRefused_; }

 private:
  Status fetchHttp(std::int64_t offset, std::int64_t length, const DataHandler& onData);
  Status fetchFile(std::int64_t offset, std::int64_t length, const DataHandler& onData);

  std::string url_;
  std::int64_t archiveSize_;
  net::HttpClient* client_;
  std::string validator_;
  bool answerRefused_ = false;
  std::optional<platform::File> file_;
  std::string filePath_;
  std::vector<char> buffer_;
};

}  // namespace updater
