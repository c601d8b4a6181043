/*
 * Builds zip archives, raw deflate streams and repeatable sample bytes in memory. buildZip passes
 * once over the entries: it appends local header and payload to the output, while the matching
 * directory records collect in a second string that goes behind the last payload, followed by the
 * end records. Declared values replace the computed ones unchecked, so headers can contradict the
 * data. Header numbers pass through the little-endian append helpers, which cut a value to the
 * field's width.
 */
#include "support/zip_builder.h"

#include <zlib.h>

#include <random>
#include <stdexcept>

namespace updater::testing {
namespace {

// Low byte first: put32 of 0x04034b50 builds on this and gives the bytes 50 4b 03 04.
void put16(std::string& out, std::uint64_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xffff);
  put16(out, (v >> 16) & 0xffff);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, v & 0xffffffff);
  put32(out, v >> 32);
}

// The length field counts only the 8-byte values behind it: 16 for the two sizes, 24 with the
// offset. The uncompressed size comes first here, the reverse of the header fields.
std::string zip64Extra(std::uint64_t size, std::uint64_t compressed, std::optional<std::uint64_t> offset) {
  std::string extra;
  put16(extra, 0x0001);
  put16(extra, offset ? 24 : 16);
  put64(extra, size);
  put64(extra, compressed);
  if (offset) put64(extra, *offset);
  return extra;
}

}  // namespace

std::string deflateRaw(const std::string& data) {
  z_stream zs{};
  // Negative window bits give a bare deflate stream without zlib's header and checksum; the zip
  // headers carry the CRC-32 instead.
  if (deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound covers the worst case, so one Z_FINISH call has room to end the stream.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // The state is freed before `rc` is checked, so the throw below leaks nothing.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

std::string sampleContent(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  static const char* words[] = {"KALDO ", "update ", "файл ", "release ", "0123 ", "\n"};
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    if (rng() % 4 == 0) {
      out.push_back(static_cast<char>(rng() & 0xff));
    } else {
      out += words[rng() % 6];
    }
  }
  // The last word may overshoot: for size 9, two "KALDO " make 12 bytes and are cut to 9, possibly
  // inside a UTF-8 character.
  out.resize(size);
  return out;
}

std::string buildZip(const std::vector<ZipBuildEntry>& entries, const ZipBuildOptions& options) {
  std::string out = options.prefix;
  const std::size_t base = out.size();
  std::string central;
  std::vector<std::uint64_t> offsets;

  for (const ZipBuildEntry& e : entries) {
    const std::string payload = e.rawPayload ? *e.rawPayload : e.method == 8 ? deflateRaw(e.data) : e.data;
    const std::uint32_t crc = e.declaredCrc.value_or(
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const std::uint64_t size = e.declaredSize.value_or(e.data.size());
    const std::uint64_t compressed = payload.size();
    const std::uint16_t flags = static_cast<std::uint16_t>(e.flags | (e.dataDescriptor ? 0x0008 : 0));
    // Offsets count from the end of the prefix: behind a 100-byte prefix the first header is still
    // at 0.
    const std::uint64_t offset = out.size() - base;
    offsets.push_back(offset);

    const std::string localName = e.localName.value_or(e.name);
    const std::string localExtra = e.zip64 ? zip64Extra(e.dataDescriptor ? 0 : size, e.dataDescriptor ? 0 : compressed,
                                                        std::nullopt)
                                           : std::string();
    put32(out, 0x04034b50);
    put16(out, e.zip64 ? 45 : 20);
    put16(out, flags);
    put16(out, e.localMethod.value_or(e.method));
    put16(out, 0);
    put16(out, 0x21);
    if (e.dataDescriptor) {
      put32(out, 0);
      put32(out, e.zip64 ? 0xffffffff : 0);
      put32(out, e.zip64 ? 0xffffffff : 0);
    } else {
      // `localCrc` takes effect only without a data descriptor.
      put32(out, e.localCrc.value_or(crc));
      put32(out, e.zip64 ? 0xffffffff : compressed);
      put32(out, e.zip64 ? 0xffffffff : size);
    }
    put16(out, localName.size());
    put16(out, localExtra.size());
    out += localName;
    out += localExtra;
    out += payload;
    if (e.dataDescriptor) {
      if (e.descriptorSignature) put32(out, 0x08074b50);
      put32(out, crc);
      if (e.zip64) {
        put64(out, compressed);
        put64(out, size);
      } else {
        put32(out, compressed);
        put32(out, size);
      }
    }

    // The entry's own offset is already in the list, so it may name itself or an earlier entry; a
    // later index makes at() throw.
    const std::uint64_t headerOffset = e.sharesHeaderOf ? offsets.at(*e.sharesHeaderOf) : offset;
    const std::string centralExtra = e.zip64 ? zip64Extra(size, compressed, headerOffset) : std::string();
    put32(central, 0x02014b50);
    put16(central, e.versionMadeBy);
    put16(central, e.zip64 ? 45 : 20);
    put16(central, flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, e.zip64 ? 0xffffffff : compressed);
    put32(central, e.zip64 ? 0xffffffff : size);
    put16(central, e.name.size());
    put16(central, centralExtra.size());
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.externalAttributes);
    put32(central, e.zip64 ? 0xffffffff : headerOffset);
    central += e.name;
    central += centralExtra;
  }

  const std::uint64_t directoryOffset = out.size() - base;
  out += central;
  if (options.zip64End) {
    const std::uint64_t recordOffset = out.size() - base;
    put32(out, 0x06064b50);
    // The record's size leaves out the signature and this field: 2+2+4+4+4*8 = 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, central.size());
    put64(out, directoryOffset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, recordOffset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // All ones send the reader to the Zip64 record for the real numbers.
  put16(out, options.zip64End ? 0xffff : entries.size());
  put16(out, options.zip64End ? 0xffff : entries.size());
  put32(out, options.zip64End ? 0xffffffff : central.size());
  put32(out, options.zip64End ? 0xffffffff : directoryOffset);
  put16(out, options.comment.size());
  out += options.comment;
  return out;
}

std::string noiseBytes(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed;
  for (char& c : out) {
    // A zero state would stay zero through these shifts, hence the nonzero seed.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

}  // namespace updater::testing
