/*
 * Checks both ends of the chunk index: an index built in memory is encoded and decoded again, and
 * a chunk's bytes from the archive are turned back into content. One small valid index, made anew
 * at each call, is the base; the refusal cases spoil one part of it, of its encoded bytes or of a
 * body written by hand. The decoder must answer with an error whose text names that very part. The
 * chunk test makes its own deflated bytes with zlib, so that decoding is held against a stream the
 * updater did not write.
 */
#include "delta/chunk_index.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/sha256.h"

namespace updater::delta {
namespace {

// Gives the raw bytes of the SHA-256, not its hex text. EXPECT is used because gtest's ASSERT
// macros cannot stand in a function that returns a value.
Digest digestOf(std::string_view data) {
  auto hash = crypto::Sha256::create();
  EXPECT_TRUE(hash);
  EXPECT_TRUE(hash->update(data));
  const std::string bytes = hash->finish().value();
  Digest d{};
  // std::copy does not check the room in d, so Digest must hold all 32 bytes of the hash.
  std::copy(bytes.begin(), bytes.end(), d.begin());
  return d;
}

// A small index that holds together: a folder, a file of two chunks (one
// deflated, one as it is) and an empty file.
ChunkIndex sample() {
  ChunkIndex index;
  index.archiveSize = 100000;
  index.archiveSha256 = digestOf("the archive");
  index.sizes = {16 * 1024, 64 * 1024, 256 * 1024};
  index.entries.push_back({"data", true, 0, 0, {}, {}});
  IndexEntry file{"data/units.csv", false, 0644, 70000, digestOf("file"), {}};
  // The numbers of the two chunks depend on each other. Their lengths, 40000 and 30000, add up to
  // the file's 70000. The first takes bytes 100 to 20100 of the archive and the second starts
  // right there, ending at 50100, within the 100000. Cases below move one of these numbers and
  // name the result in their messages, so a change here must be carried over to them.
  file.chunks.push_back({40000, digestOf("a"), 100, 20000, ChunkEncoding::Deflated});
  file.chunks.push_back({30000, digestOf("b"), 20100, 30000, ChunkEncoding::Raw});
  index.entries.push_back(file);
  index.entries.push_back({"empty.txt", false, 0755, 0, digestOf(""), {}});
  return index;
}

// The file's bytes around a body written here by hand, for what the
// writer never makes.
std::string fileOfBody(const std::string& body, std::uint64_t archiveSize) {
  return delta::wrapChunkIndexBody(body, archiveSize, digestOf("the archive"));
}

// An index as the format's first version wrote it: a header of 32 bytes
// that names the archive by its size alone.
std::string firstVersionFile() {
  const std::string current = encodeChunkIndex(sample());
  // Keeps bytes 0 to 27 of today's header and fills up to 32 with zeros. The version's low byte is
  // at 8, right behind the eight letters of the magic, and today's body starts at 64, so the body
  // itself is unchanged.
  std::string header = current.substr(0, 28) + std::string(4, '\0');
  header[8] = 1;
  return header + current.substr(64);
}

TEST(ChunkIndex, WhatIsWrittenIsReadBack) {
  const ChunkIndex index = sample();
  auto read = decodeChunkIndex(encodeChunkIndex(index));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->archiveSize, index.archiveSize);
  EXPECT_EQ(read->archiveSha256, index.archiveSha256);
  EXPECT_EQ(read->sizes.average, index.sizes.average);
  // ASSERT and not EXPECT, since the lines below index into the entries and would read past the
  // end of a shorter list.
  ASSERT_EQ(read->entries.size(), 3u);
  EXPECT_TRUE(read->entries[0].folder);
  const IndexEntry& file = read->entries[1];
  EXPECT_EQ(file.path, "data/units.csv");
  EXPECT_EQ(file.mode, 0644u);
  EXPECT_EQ(file.sha256, index.entries[1].sha256);
  ASSERT_EQ(file.chunks.size(), 2u);
  EXPECT_EQ(file.chunks[1].offset, 20100u);
  EXPECT_EQ(file.chunks[1].encoding, ChunkEncoding::Raw);
  EXPECT_EQ(file.chunks[0].sha256, index.entries[1].chunks[0].sha256);
  EXPECT_EQ(read->entries[2].size, 0u);
}

// An index comes from the network: each way it can lie is refused with
// what is wrong, before anything trusts it.
TEST(ChunkIndex, WhatDoesNotHoldTogetherIsRefused) {
  const std::string good = encodeChunkIndex(sample());
  // Spoils a new sample for each case, so no case sees another's change. It relies on
  // encodeChunkIndex writing a bad index as it stands: the refusal has to come from the decoder.
  const auto changed = [](const std::function<void(ChunkIndex&)>& change) {
    ChunkIndex index = sample();
    change(index);
    return encodeChunkIndex(index);
  };
  // The reason ties a case to the check it is meant for, as a refusal on other grounds would
  // otherwise pass. The offset that wraps shows why: UINT64_MAX - 10 plus 30000 comes round to
  // 29989, which a plain comparison of the chunk's end with 100000 would let through.
  const struct {
    const char* name;
    // Bodies written by hand hold varints, seven bits a byte with the lowest first: 80 80 01 is
    // 16384, 80 80 04 is 65536 and 80 80 10 is 262144, the three chunk sizes. The entry count
    // follows. ff ff ff 0f gives 33554431 entries with no byte left to hold them, and 00 gives
    // none, so that the two letters after it are left over.
    std::string bytes;
    std::string reason;  // what the message holds
  } cases[] = {
      {"empty", "", "shorter than its header"},
      {"cut in its header", good.substr(0, 20), "shorter than its header"},
      {"cut in its body", good.substr(0, good.size() - 3), "its header gives"},
      {"a byte more", good + "x", "its header gives"},
      {"another magic", "KALDOZIP" + good.substr(8), "does not begin with KALDOCHK"},
      {"a later format version", good.substr(0, 8) + std::string("\x03\x00", 2) + good.substr(10),
       "its format version is 3, this program reads 2"},
      {"the first format version, which names no archive digest", firstVersionFile(),
       "its format version is 1, this program reads 2"},
      {"cut before its version", good.substr(0, 9), "shorter than its header"},
      {"cut in its archive digest", good.substr(0, 40), "shorter than its header"},
      {"a body larger than allowed", fileOfBody("", 0).replace(16, 4, std::string("\xff\xff\xff\x7f", 4)),
       "more than"},
      {"a body that does not inflate", good.substr(0, 64) + std::string(good.size() - 64, '\x07'),
       "does not inflate"},
      {"more entries than bytes", fileOfBody(std::string("\x80\x80\x01\x80\x80\x04\x80\x80\x10\xff\xff\xff\x0f", 13), 0),
       "the entry count"},
      {"a varint of 11 bytes", fileOfBody(std::string(11, '\xff'), 0), "does not fit in 64 bits"},
      {"bytes after the last entry",
       fileOfBody(std::string("\x80\x80\x01\x80\x80\x04\x80\x80\x10\x00zz", 12), 0), "bytes follow its last entry"},
      {"chunk sizes that do not make sense", changed([](ChunkIndex& i) { i.sizes.average = 3000; }),
       "chunk sizes"},
      {"chunks that are not the file's size", changed([](ChunkIndex& i) { i.entries[1].size = 70001; }),
       "hold 70000 bytes, the file 70001"},
      {"a chunk beyond the largest size",
       changed([](ChunkIndex& i) {
         // The file's size moves along, 300000 + 30000 = 330000, so that the sum still holds and
         // only the chunk's own length can be refused.
         i.entries[1].chunks[0].length = 300000;
         i.entries[1].size = 330000;
       }),
       "beyond 1 to 262144"},
      {"an empty chunk",
       changed([](ChunkIndex& i) {
         // Here too the sum still holds, 0 + 30000, which leaves the empty chunk as the only thing
         // wrong.
         i.entries[1].chunks[0].length = 0;
         i.entries[1].size = 30000;
       }),
       "beyond 1 to"},
      {"a raw chunk of another length", changed([](ChunkIndex& i) { i.entries[1].chunks[1].compressedLength = 29999; }),
       "takes 29999 bytes in the archive for 30000"},
      {"a deflated chunk longer than stored", changed([](ChunkIndex& i) { i.entries[1].chunks[0].compressedLength = 41000; }),
       "takes 41000 bytes"},
      {"a chunk beyond the archive", changed([](ChunkIndex& i) { i.entries[1].chunks[1].offset = 80000; }),
       "beyond the archive's 100000 bytes"},
      {"an offset that wraps around", changed([](ChunkIndex& i) { i.entries[1].chunks[1].offset = UINT64_MAX - 10; }),
       "beyond the archive"},
      {"overlapping chunks", changed([](ChunkIndex& i) { i.entries[1].chunks[1].offset = 20000; }),
       "two chunks overlap at byte 20000"},
      {"an unknown encoding", changed([](ChunkIndex& i) { i.entries[1].chunks[0].encoding = ChunkEncoding{2}; }),
       "encoding 2"},
      {"a path that climbs out", changed([](ChunkIndex& i) { i.entries[2].path = "../evil.dll"; }),
       "not a plain relative path"},
      {"an absolute path", changed([](ChunkIndex& i) { i.entries[2].path = "/etc/evil"; }), "not a plain relative path"},
      {"a backslash", changed([](ChunkIndex& i) { i.entries[2].path = "a\\b"; }), "not a plain relative path"},
      {"an empty element", changed([](ChunkIndex& i) { i.entries[2].path = "a//b"; }), "not a plain relative path"},
      {"a device name", changed([](ChunkIndex& i) { i.entries[2].path = "data/NUL.txt"; }),
       "names what Windows cannot hold"},
      {"a stream", changed([](ChunkIndex& i) { i.entries[2].path = "KALDO.exe:x"; }),
       "names what Windows cannot hold"},
      {"not UTF-8", changed([](ChunkIndex& i) { i.entries[2].path = "caf\xe9"; }), "not UTF-8"},
      {"an empty path", changed([](ChunkIndex& i) { i.entries[2].path = ""; }), "without a path"},
      {"the same path twice", changed([](ChunkIndex& i) { i.entries[2].path = "data/units.csv"; }),
       "stands twice"},
      {"paths that differ in letter case", changed([](ChunkIndex& i) { i.entries[2].path = "Data/Units.CSV"; }),
       "differ only in letter case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = decodeChunkIndex(c.bytes);
    // An index that is accepted has no error to read, so the test ends here and the cases after it
    // do not run.
    ASSERT_FALSE(read);
    // rfind with position 0 looks at the start of the message only, so the prefix must come first.
    EXPECT_EQ(read.error().message().rfind("chunk index refused: ", 0), 0u) << read.error().message();
    EXPECT_NE(read.error().message().find(c.reason), std::string::npos) << read.error().message();
  }
  // Too large to be read at all.
  EXPECT_FALSE(decodeChunkIndex(std::string(kIndexFileLimit + 1, 'x')));
}

// A chunk's bytes from the archive give its content only when they are
// what the index says.
TEST(ChunkIndex, AChunkDecodesOnlyToItsOwnContent) {
  const std::string content(50000, 'k');
  std::string deflated(compressBound(50000), '\0');
  z_stream zs{};
  // Negative window bits give bare deflate data without zlib's header and checksum, so the stream
  // carries no check of its content.
  deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = 50000;
  zs.next_out = reinterpret_cast<Bytef*>(deflated.data());
  zs.avail_out = static_cast<uInt>(deflated.size());
  // A sync flush ends on a whole byte without marking a last block. decodeChunk therefore has to
  // accept a stream that never says it is finished.
  deflate(&zs, Z_SYNC_FLUSH);
  // avail_out is the room left over; what remains after the cut is just what deflate wrote, and
  // its size becomes the chunk's compressedLength.
  deflated.resize(deflated.size() - zs.avail_out);
  deflateEnd(&zs);
  const IndexChunk chunk{50000, digestOf(content), 0, static_cast<std::uint32_t>(deflated.size()),
                         ChunkEncoding::Deflated};

  auto decoded = decodeChunk(chunk, deflated);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, content);
  const IndexChunk raw{50000, digestOf(content), 0, 50000, ChunkEncoding::Raw};
  EXPECT_TRUE(decodeChunk(raw, content));

  std::string flipped = deflated;
  // Turns a single bit and leaves the length as it was, so a count of bytes cannot notice the
  // change.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x10);
  IndexChunk otherDigest = chunk;
  otherDigest.sha256 = digestOf("another");
  IndexChunk shorter = chunk;
  // The stream still inflates to 50000 bytes, 10000 more than this chunk admits.
  shorter.length = 40000;
  // The raw case drops the first letter and adds an x, which keeps the length at 50000: only the
  // digest tells it apart. The deflated bytes without their first one are one fewer than
  // compressedLength.
  const struct {
    const char* name;
    IndexChunk chunk;
    std::string bytes;
  } refused[] = {
      {"a byte changed", chunk, flipped},
      {"another digest", otherDigest, deflated},
      {"fewer bytes than the index says", chunk, deflated.substr(1)},
      {"more content than the index says", shorter, deflated},
      {"a raw chunk changed", raw, content.substr(1) + "x"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decodeChunk(c.chunk, c.bytes));
  }
}

}  // namespace
}  // namespace updater::delta
