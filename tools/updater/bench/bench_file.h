#pragma once

// One large file for the benchmarks that move or read a single file (the
// download, the digest): made of deterministic random bytes, and read
// through to put it in the page cache.
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace bench {

inline std::uint64_t fileSize(const std::string& path) {
  auto info = platform::systemFileSystem().stat(path);
  if (!info) die(info.error().message());
  return info->size;
}

// `bytes` bytes that do not compress; the same seed gives the same bytes.
inline void makeRandomFile(const std::string& path, std::uint64_t bytes, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  check(platform::createDirectories(updater::paths::dir(path)), "mkdir");
  auto f = platform::systemFileSystem().create(path);
  if (!f) die(f.error().message());
  // In chunks, so that generation stays small in memory.
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 4 << 20));
    check(f->write(content(rng, n, false)), "write");
    left -= n;
  }
  check(f->close(), "close");
}

// Reads the file through, so that whoever comes next finds it in the page
// cache.
inline void readThrough(const std::string& path) {
  auto f = platform::systemFileSystem().openRead(path);
  if (!f) die(f.error().message());
  std::vector<char> buffer(1 << 20);
  for (;;) {
    auto got = f->read(buffer.data(), buffer.size());
    if (!got) die(got.error().message());
    if (*got == 0) break;
  }
}

inline double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace bench
