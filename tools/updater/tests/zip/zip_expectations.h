/*
 * Turns an expectations file into a list of archives, each with the entries it must hold. An
 * "archive" line opens a new record, and the "file" and "dir" lines after it add entries to that
 * record, so the order of the lines carries meaning. Fields are parted by whitespace, which is why
 * entry names travel in hex and an archive's path must not hold a space.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/sandbox.h"

// The expectations files that scripts/zip-expectations writes beside test
// archives: what an independent reader made of each archive.
namespace updater::zip_test {

struct ExpectedEntry {
  std::string name;
  bool directory = false;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

struct ExpectedArchive {
  std::string path;
  bool ok = false;
  std::vector<ExpectedEntry> entries;
};

// Two digits make one byte, so "612f" gives "a/". A lone "-" stands for the empty name, which
// would otherwise leave no word to read on its line.
inline std::string unhex(const std::string& hex) {
  if (hex == "-") return "";
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The expectations file that scripts/zip-expectations writes.
inline std::vector<ExpectedArchive> loadExpectations(const std::string& path) {
  std::vector<ExpectedArchive> archives;
  std::istringstream lines(testing::readText(path));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "archive") {
      ExpectedArchive a;
      std::string verdict;
      words >> a.path >> verdict;
      a.ok = verdict == "ok";
      archives.push_back(a);
    } else if (kind == "file" || kind == "dir") {
      // An entry line ahead of the first archive line fails the test and is then skipped, because
      // back() on an empty vector is undefined.
      EXPECT_FALSE(archives.empty()) << line;
      if (archives.empty()) continue;
      ExpectedEntry e;
      std::string name;
      words >> name;
      e.name = unhex(name);
      e.directory = kind == "dir";
      if (!e.directory) {
        std::string crc;
        words >> e.size >> crc;
        e.crc = static_cast<std::uint32_t>(std::stoul(crc, nullptr, 16));
      }
      archives.back().entries.push_back(e);
    } else {
      ADD_FAILURE() << "unknown line: " << line;
    }
  }
  return archives;
}

// A folder of test archives, which the build puts beside the test programs.
inline std::string testData(std::string_view folder) { return testing::besideTestProgram({"testdata", folder}); }

}  // namespace updater::zip_test
