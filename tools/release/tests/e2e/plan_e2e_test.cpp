// Runs of the built kaldo-release plan: what an update of an installed
// folder downloads, as a table and as JSON, for folders named every way a
// user names them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "delta/chunk_index.h"
#include "platform/file_system.h"
#include "support/release_runs.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace updater {
namespace {

using release_test::exampleRelease;
using testing::ProcessResult;
using testing::Tree;

class PlanE2E : public ::testing::Test {
 protected:
  testing::Sandbox box;
  const std::string from = box.path({"release"});
  const std::string out = box.path({"published"});
  delta::ChunkIndex index;

  void SetUp() override {
    testing::makeTree(from, exampleRelease());
    const ProcessResult packed =
        release_test::runRelease(box, {"pack", "--from", from, "--version", "2.0.1", "--out", out});
    ASSERT_EQ(packed.status, 0) << packed.err;
    auto decoded = delta::decodeChunkIndex(testing::readText(paths::join({out, "KALDO-2.0.1.chunks"})));
    ASSERT_TRUE(decoded) << decoded.error().message();
    index = std::move(*decoded);
  }

  std::string manifest() const { return paths::join({out, "latest.json"}); }
  const delta::IndexEntry& entry(std::string_view path) const {
    for (const delta::IndexEntry& e : index.entries) {
      if (e.path == path) return e;
    }
    throw std::runtime_error("no entry " + std::string(path));
  }
  std::uint64_t compressedBytes(std::string_view path) const {
    std::uint64_t total = 0;
    for (const delta::IndexChunk& c : entry(path).chunks) total += c.compressedLength;
    return total;
  }
};

// The release before this one: bin/big.dll with bytes inserted in its
// middle, KALDO.exe under another name and folder, bin/noise.dat missing.
Tree olderRelease() {
  Tree tree;
  for (auto [name, content] : exampleRelease()) {
    if (name == "bin/noise.dat") continue;
    if (name == "bin/big.dll") content.insert(content.size() / 2, "inserted in the older release");
    if (name == "KALDO.exe") name = "previous/KALDO-1.9.exe";
    tree.emplace_back(name, content);
  }
  tree.emplace_back("previous/", "");
  return testing::sorted(tree);
}

// The table's rows: the label, then its numbers.
std::map<std::string, std::vector<std::uint64_t>> tableRows(const std::string& text) {
  std::map<std::string, std::vector<std::uint64_t>> rows;
  for (const std::string& line : testing::splitLines(text)) {
    if (!line.starts_with("  ")) continue;
    std::istringstream words(line);
    std::string label;
    std::string word;
    std::vector<std::uint64_t> numbers;
    while (words >> word) {
      if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) {
        numbers.push_back(std::stoull(word));
      } else {
        label += (label.empty() ? "" : " ") + word;
      }
    }
    rows[label] = numbers;
  }
  return rows;
}

TEST_F(PlanE2E, TheTableAndTheJsonOfEachInstalledFolder) {
  const std::string older = box.path({"older"});
  testing::makeTree(older, olderRelease());
  const std::string same = box.path({"same"});
  testing::makeTree(same, exampleRelease());
  const std::string linked = box.path({"linked"});
  testing::makeFolderLink(older, linked);

  // bin/noise.dat is fetched whole; of bin/big.dll only the chunks around
  // the insertion; KALDO.exe comes from its old copy.
  const std::size_t noiseChunks = entry("bin/noise.dat").chunks.size();
  const struct {
    const char* name;
    std::string installed;  // as given on the command line
    std::string shown;      // as the plan names it
    std::size_t unchanged, changed, fresh;
    bool fromOlder;  // chunks as olderRelease leaves them
    std::string err;
  } cases[] = {
      {"the same release", same, same, 7, 0, 0, false, ""},
      {"the release before", older, older, 4, 1, 2, true, ""},
      {"through a link", linked, linked + " (which leads to " + older + ")", 4, 1, 2, true, ""},
      {"a relative path with dots", paths::join({"published", "..", "older"}), older, 4, 1, 2, true, ""},
      {"a mistyped name", box.path({"oldr"}), box.path({"oldr"}), 0, 0, 7, false,
       "kaldo-release: " + box.path({"oldr"}) + " does not exist: the plan is that of a first installation\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run in the sandbox, where relative paths start.
    const auto run = [&](std::vector<std::string> args) {
      return testing::runUpdaterExeAt(box, release_test::releaseProgram(), args, {}, box.root());
    };
    const ProcessResult table = run({"plan", "--manifest", manifest(), "--installed", c.installed});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.err, c.err);
    const auto lines = testing::splitLines(table.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "kaldo-release: the plan of an update of " + c.shown + " to version 2.0.1");
    const auto rows = tableRows(table.out);
    EXPECT_EQ(rows.at("files unchanged"), std::vector<std::uint64_t>{c.unchanged});
    EXPECT_EQ(rows.at("files changed"), std::vector<std::uint64_t>{c.changed});
    EXPECT_EQ(rows.at("files new"), std::vector<std::uint64_t>{c.fresh});

    const ProcessResult asJson = run({"plan", "--manifest", manifest(), "--installed", c.installed, "--json"});
    ASSERT_EQ(asJson.status, 0) << asJson.err;
    const auto j = nlohmann::json::parse(asJson.out);
    EXPECT_EQ(j["version"], "2.0.1");
    EXPECT_EQ(j["installed"], c.shown);
    EXPECT_EQ(j["files"]["unchanged"], c.unchanged);
    EXPECT_EQ(j["files"]["changed"], c.changed);
    EXPECT_EQ(j["files"]["new"], c.fresh);
    const std::uint64_t download = j["download_bytes"];
    const std::uint64_t requests = j["requests"];
    const std::uint64_t fetched = j["chunks"]["fetched"];
    const std::uint64_t fetchedBytes = j["chunks"]["fetched_bytes"];
    EXPECT_EQ(j["archive_bytes"], index.archiveSize);
    // The table says what the JSON says.
    EXPECT_EQ(rows.at("chunks fetched"), (std::vector<std::uint64_t>{fetched, fetchedBytes}));
    EXPECT_EQ(rows.at("requests"), (std::vector<std::uint64_t>{requests, download}));
    EXPECT_EQ(rows.at("chunks reused"), std::vector<std::uint64_t>{j["chunks"]["reused"]});
    EXPECT_EQ(rows.at("whole archive"), std::vector<std::uint64_t>{index.archiveSize});
    EXPECT_GE(download, fetchedBytes);
    EXPECT_LE(download, index.archiveSize);

    if (c.fresh == 7) {
      EXPECT_EQ(j["chunks"]["reused"], 0u);
      EXPECT_GT(download, index.archiveSize * 9 / 10);
    } else if (c.fromOlder) {
      EXPECT_EQ(j["chunks"]["reused"], entry("KALDO.exe").chunks.size() + entry("bin/big.dll").chunks.size() -
                                           (fetched - noiseChunks));
      EXPECT_GE(fetched, noiseChunks + 1);
      EXPECT_LE(fetched, noiseChunks + 3);
      EXPECT_GE(fetchedBytes, compressedBytes("bin/noise.dat"));
      EXPECT_LT(download, compressedBytes("bin/noise.dat") + 3 * 256 * 1024);
    } else {
      EXPECT_EQ(fetched, 0u);
      EXPECT_EQ(download, 0u);
      EXPECT_EQ(requests, 0u);
    }
  }
}

TEST_F(PlanE2E, Refusals) {
  const std::string file = box.path({"a-file"});
  testing::writeText(file, "not a folder");
  const std::string unchunked = box.path({"unchunked.json"});
  {
    auto j = nlohmann::json::parse(testing::readText(manifest()));
    j.erase("chunks_url");
    j.erase("chunks_sha256");
    j.erase("chunks_size");
    testing::writeText(unchunked, j.dump());
  }
  const std::string tampered = box.path({"tampered.json"});
  {
    auto j = nlohmann::json::parse(testing::readText(manifest()));
    j["chunks_url"] = out + "/KALDO-2.0.1.chunks";
    j["chunks_sha256"] = std::string(64, '0');
    testing::writeText(tampered, j.dump());
  }
  // Nothing ties the index to an archive.
  const std::string undigested = box.path({"undigested.json"});
  {
    auto j = nlohmann::json::parse(testing::readText(manifest()));
    j.erase("sha256");
    testing::writeText(undigested, j.dump());
  }
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string errStart;
  } cases[] = {
      {"an installed folder that is a file", {"--manifest", manifest(), "--installed", file}, 1,
       "kaldo-release: " + file + " is no folder\n"},
      {"a manifest without a chunk index", {"--manifest", unchunked, "--installed", from}, 1,
       "kaldo-release: the manifest names no chunk index (chunks_url): pack the release again with this "
       "kaldo-release\n"},
      {"an index that is not the manifest's", {"--manifest", tampered, "--installed", from}, 1,
       "kaldo-release: the chunk index cannot be read: "},
      {"a manifest without sha256", {"--manifest", undigested, "--installed", from}, 1,
       "kaldo-release: the manifest gives no sha256: the updater refuses to install it\n"},
      {"no installed folder", {"--manifest", manifest()}, 2, "kaldo-release: plan needs --installed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"plan"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = release_test::runRelease(box, args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
  }
}

}  // namespace
}  // namespace updater
