// libFuzzer target of the zip reader: any bytes as an archive, every entry
// read to its end. Built with AddressSanitizer and UndefinedBehaviorSanitizer
// by scripts/test (see the fuzz folder's CMakeLists.txt).
#include <cstddef>
#include <cstdint>

#include "zip/zip_reader.h"

namespace {

// A valid archive may declare gigabytes of zeros; reading that much would
// only slow the search down, the reader's checks come at any size.
constexpr std::uint64_t kMaxOutput = 64u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reader = updater::ZipReader::open(updater::memoryZipSource(data, size));
  if (!reader) return 0;
  static char buffer[64 * 1024];
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < reader->entries().size() && total < kMaxOutput; ++i) {
    auto entry = reader->openEntry(i);
    if (!entry) continue;
    std::uint64_t produced = 0;
    for (;;) {
      auto got = entry->read(buffer, sizeof buffer);
      if (!got || *got == 0) break;
      produced += *got;
      // The reader promises never to hand out more than the entry declares.
      if (produced > reader->entries()[i].size) __builtin_trap();
      if (total + produced >= kMaxOutput) break;
    }
    total += produced;
  }
  return 0;
}
