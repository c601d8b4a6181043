#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Zip archives made in memory for tests, down to the field, so that a test
// can make exactly the damaged or unusual archive it needs.
namespace updater::testing {

struct ZipBuildEntry {
  std::string name;
  std::string data;
  // 0 stored, 8 deflate; any other number stores the data as it is under
  // that method number.
  std::uint16_t method = 8;
  std::uint16_t flags = 0;
  // The host system in the high byte: 0 MS-DOS, 3 Unix.
  std::uint16_t versionMadeBy = 20;
  std::uint32_t externalAttributes = 0;
  // The sizes and CRC-32 after the data, the local header holding zeros.
  bool dataDescriptor = false;
  bool descriptorSignature = true;
  // Zip64 extra fields carry the sizes and the offset, the 32-bit fields
  // holding all ones.
  bool zip64 = false;

  // The entry's stored bytes as given instead of `data` compressed by
  // `method` (the CRC-32 and size still describe `data`).
  std::optional<std::string> rawPayload;

  // Damage: what both headers declare instead of the true values, and
  // what only one of them says.
  std::optional<std::uint32_t> declaredCrc;
  std::optional<std::uint64_t> declaredSize;
  std::optional<std::uint32_t> localCrc;
  std::optional<std::string> localName;
  std::optional<std::uint16_t> localMethod;
  // The central directory points at the local header of that entry.
  std::optional<std::size_t> sharesHeaderOf;
};

struct ZipBuildOptions {
  // Bytes before the archive, like a self-extractor's stub.
  std::string prefix;
  std::string comment;
  // A Zip64 end record and locator before the classic end record.
  bool zip64End = false;
};

std::string buildZip(const std::vector<ZipBuildEntry>& entries, const ZipBuildOptions& options = {});

// Raw deflate of `data`, as zip entries hold it.
std::string deflateRaw(const std::string& data);

// A deterministic mix of text and noise, so that deflate has real work and a
// wrong byte shows.
std::string sampleContent(std::size_t size, unsigned seed);

// Bytes that look random (xorshift from a nonzero `seed`), the same on every
// system, so that content-defined cuts can be checked against fixed values.
std::string noiseBytes(std::size_t size, std::uint64_t seed);

}  // namespace updater::testing
