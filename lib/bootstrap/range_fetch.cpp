/*
 * Delivers one byte range of an archive to a handler piece by piece, from an HTTP server or a
 * local file. The entry point checks the bounds and picks the source; both paths rely on that
 * check and count what they deliver until the range is complete. The validator, the open file and
 * the refusal flag live in the object from one fetch to the next, so later ranges are held to the
 * archive that the earlier ones came from.
 */
#include "bootstrap/range_fetch.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/format.h"
#include "bootstrap/manifest.h"
#include "platform/long_path.h"

namespace updater {
namespace {

// An entity tag is quoted; a date is not. Only validators of one kind can
// be compared.
bool isEntityTag(std::string_view validator) { return validator.starts_with('"'); }

}  // namespace

RangeFetcher::RangeFetcher(std::string url, std::int64_t archiveSize, net::HttpClient* client, std::string validator)
    : url_(std::move(url)), archiveSize_(archiveSize), client_(client), validator_(std::move(validator)) {}

Status RangeFetcher::fetch(std::int64_t offset, std::int64_t length, const DataHandler& onData) {
  // Comparing with archiveSize_ - offset avoids the overflow that offset + length could cause.
  // With 100 bytes and offset 90, a length of 10 passes and 11 is refused.
  if (offset < 0 || length < 0 || offset > archiveSize_ || length > archiveSize_ - offset) {
    return fail(fmt::format("range of {} bytes at {} lies outside the archive's {} bytes", length, offset,
                            archiveSize_));
  }
  // Both paths compute offset + length - 1, which for an empty range would lie before its start.
  if (length == 0) return {};
  if (url_.starts_with("file://")) return fetchFile(offset, length, onData);
  if (client_ == nullptr) return fail(fmt::format("no HTTP client for {}", url_));
  return fetchHttp(offset, length, onData);
}

Status RangeFetcher::fetchHttp(std::int64_t offset, std::int64_t length, const DataHandler& onData) {
  // The last position is inclusive: 50 bytes at 100 are 100-149.
  const net::ByteRange range{offset, offset + length - 1};
  const std::string label = "range " + net::rangeHeaderValue(range);
  const std::string wanted = fmt::format("bytes {}-{}/{}", offset, *range.last, archiveSize_);
  bool answered = false;
  std::int64_t received = 0;
  answerRefused_ = false;
  std::optional<Error> refused;
  std::optional<Error> handlerError;
  // Keeps the cause outside the exchange, so that a refused answer can be told from a failed
  // transfer once get returns.
  const auto refuse = [&](std::string cause) -> Status {
    refused = Error(fmt::format("{}: {}", label, cause));
    return fail(*refused);
  };
  auto exchanged = client_->get(
      url_, net::HttpRequestOptions{range, validator_},
      [&](const net::HttpHead& head) -> Status {
        answered = true;
        if (head.status != 206) {
          const std::string why = head.status == 200 ? " (the server ignores ranges, or the archive changed)" : "";
          return refuse(fmt::format("answer {} {} instead of 206 Partial Content{}", head.status,
                                    net::httpStatusText(head.status), why));
        }
        const auto stated = net::parseContentRange(head.contentRange);
        if (!stated || stated->first != range.first || stated->last != *range.last || stated->total != archiveSize_) {
          return refuse(fmt::format("Content-Range {} instead of {}", goQuote(head.contentRange), goQuote(wanted)));
        }
        if (head.contentLength < 0) return refuse("206 without Content-Length");
        if (head.contentLength != length) {
          return refuse(fmt::format("Content-Length {} instead of the range's {} bytes", head.contentLength, length));
        }
        // Adopted as soon as the headers fit, before any body arrives, so a retry after a broken
        // transfer is already conditional. A later answer with no validator, or one of the other
        // kind, is accepted because there is nothing to compare.
        const std::string validator = net::ifRangeValidator(head);
        if (validator_.empty()) {
          validator_ = validator;
        } else if (!validator.empty() && isEntityTag(validator) == isEntityTag(validator_) && validator != validator_) {
          return refuse(fmt::format("the archive changed: validator {} instead of {}", validator, validator_));
        }
        return {};
      },
      [&](std::string_view piece) -> Status {
        // Tested before the piece is counted or handed on: with 8 of 10 bytes received, a piece of
        // 3 exceeds the remaining 2 and none of it is delivered.
        if (static_cast<std::int64_t>(piece.size()) > length - received) {
          return refuse(fmt::format("the body goes on past the range's {} bytes", length));
        }
        received += static_cast<std::int64_t>(piece.size());
        if (auto taken = onData(piece); !taken) {
          handlerError = taken.error();
          return taken;
        }
        return {};
      });
  // Refusals and handler errors are looked at before the result of get, because either one also
  // ends the exchange and would otherwise be reported as a transfer failure. Only a refusal sets
  // the flag.
  if (refused) {
    answerRefused_ = true;
    return fail(*refused);
  }
  if (handlerError) return fail(*handlerError);
  if (!exchanged) {
    // Without an answer no body was begun, so the message gives no byte count.
    if (!answered) return fail(Error::wrap(label, exchanged.error()));
    return fail(
        Error::wrap(fmt::format("{}: the body ended after {} of {} bytes", label, received, length), exchanged.error()));
  }
  if (received != length) {
    return fail(fmt::format("{}: the body ended after {} of {} bytes", label, received, length));
  }
  return {};
}

Status RangeFetcher::fetchFile(std::int64_t offset, std::int64_t length, const DataHandler& onData) {
  answerRefused_ = false;
  // file_ is set only after a successful open, so a failed one is tried again by the next fetch.
  if (!file_) {
    auto path = filePathFromFileURL(url_);
    if (!path) return fail(Error::wrap("parsing file:// url", path.error()));
    auto opened = platform::systemFileSystem().openRead(longPath(*path));
    if (!opened) return fail(Error::wrap(fmt::format("opening local source {}", *path), opened.error()));
    filePath_ = *path;
    file_.emplace(std::move(*opened));
  }
  const std::string label =
      fmt::format("range {} of {}", net::rangeHeaderValue({offset, offset + length - 1}), filePath_);
  // A file that another release replaced meanwhile has, in all likelihood,
  // another size; the caller's digests catch the rest. Reading it again
  // would not mend it.
  auto size = file_->size();
  if (!size) return fail(Error::wrap(label, size.error()));
  // The cast cannot turn a negative size into a huge one: fetch has already required 0 <= offset
  // <= archiveSize_.
  if (*size != static_cast<std::uint64_t>(archiveSize_)) {
    answerRefused_ = true;
    return fail(fmt::format("{}: the file holds {} bytes, not the archive's {}", label, *size, archiveSize_));
  }
  buffer_.resize(net::kHttpBodyBuffer);
  std::int64_t done = 0;
  while (done < length) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - done, buffer_.size()));
    // A read may return less than was asked for; the loop advances by what came and asks again for
    // the rest.
    auto got = file_->readAt(static_cast<std::uint64_t>(offset + done), buffer_.data(), want);
    if (!got) return fail(Error::wrap(label, got.error()));
    // Zero bytes means the end of the file, and without this exit the loop would never finish.
    if (*got == 0) return fail(fmt::format("{}: the file ended after {} of {} bytes", label, done, length));
    done += static_cast<std::int64_t>(*got);
    // The piece points into buffer_, which the next read overwrites, so a handler must use or copy
    // it before returning.
    if (auto taken = onData(std::string_view(buffer_.data(), *got)); !taken) return taken;
  }
  return {};
}

}  // namespace updater
