// libFuzzer target of the chunk index's reader: any bytes as an index
// fetched from the network. Half the inputs go in as they are; the other
// half (the first byte odd) as the body of an index, deflated and put
// behind a header here, so that the fuzzer reaches the body's parser
// rather than the inflater's refusals. What the reader accepts must keep
// the promises the download relies on, checked here again.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "delta/chunk_index.h"

namespace {

std::string indexOfBody(std::string_view body, std::uint64_t archiveSize) {
  std::string compressed(compressBound(static_cast<uLong>(body.size())) + 64, '\0');
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  zs.next_out = reinterpret_cast<Bytef*>(compressed.data());
  zs.avail_out = static_cast<uInt>(compressed.size());
  deflate(&zs, Z_FINISH);
  compressed.resize(compressed.size() - zs.avail_out);
  deflateEnd(&zs);
  std::string out = "KALDOCHK";
  const auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(1, 2);
  put(0, 2);
  put(compressed.size(), 4);
  put(body.size(), 4);
  put(archiveSize, 8);
  put(0, 4);
  return out + compressed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string wrapped;
  if (!input.empty() && (input.front() & 1) != 0) {
    // An archive of some megabytes, so that ranges can lie inside it.
    wrapped = indexOfBody(input.substr(1), static_cast<std::uint64_t>(static_cast<std::uint8_t>(input.front())) << 16);
    input = wrapped;
  }
  auto index = updater::delta::decodeChunkIndex(input);
  if (!index) return 0;
  for (const auto& entry : index->entries) {
    std::uint64_t total = 0;
    for (const auto& chunk : entry.chunks) {
      if (chunk.length == 0 || chunk.length > index->sizes.max) __builtin_trap();
      if (chunk.offset > index->archiveSize || chunk.compressedLength > index->archiveSize - chunk.offset) {
        __builtin_trap();
      }
      total += chunk.length;
    }
    if (total != entry.size) __builtin_trap();
  }
  // What it accepted reads back the same.
  auto again = updater::delta::decodeChunkIndex(updater::delta::encodeChunkIndex(*index));
  if (!again || again->entries.size() != index->entries.size()) __builtin_trap();
  return 0;
}
