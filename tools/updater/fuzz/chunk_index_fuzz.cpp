// libFuzzer target of the chunk index's reader: any bytes as an index
// fetched from the network. Half the inputs go in as they are; the other
// half (the first byte odd) as the body of an index, deflated and put
// behind a header here, so that the fuzzer reaches the body's parser
// rather than the inflater's refusals. What the reader accepts must keep
// the promises the download relies on, checked here again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "delta/chunk_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string wrapped;
  if (!input.empty() && (input.front() & 1) != 0) {
    // An archive of some megabytes, so that ranges can lie inside it.
    wrapped = updater::delta::wrapChunkIndexBody(input.substr(1), static_cast<std::uint64_t>(static_cast<std::uint8_t>(input.front())) << 16, {});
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
  // What it accepted reads back the same, the archive it names too.
  auto again = updater::delta::decodeChunkIndex(updater::delta::encodeChunkIndex(*index));
  if (!again || again->entries.size() != index->entries.size()) __builtin_trap();
  if (again->archiveSize != index->archiveSize || again->archiveSha256 != index->archiveSha256) __builtin_trap();
  return 0;
}
