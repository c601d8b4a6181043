#include "delta/plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/paths.h"
#include "crypto/sha256.h"
#include "delta/chunked_archive.h"
#include "platform/file.h"
#include "support/sandbox.h"
#include "support/tree.h"
#include "support/zip_builder.h"
#include "zip/zip_writer.h"

namespace updater::delta {
namespace {

using testing::Tree;

std::string noise(std::size_t size, std::uint64_t seed) {
  return testing::noiseBytes(size, seed * 0x9e3779b97f4a7c15ull + 1);
}

// Small chunks for small files.
constexpr ChunkSizes kSizes{256, 1024, 4096};

class Plan : public ::testing::Test {
 protected:
  testing::Sandbox box;
  const std::string release = box.path({"release"});
  const std::string archive = box.path({"release.zip"});
  const std::string installed = box.path({"installed"});
  // The release: a large file, a small one, a file in a folder, and two of
  // the same content.
  const std::string big = noise(40000, 1);
  const std::string small = noise(9000, 2);
  const std::string deep = noise(12000, 3);
  const std::string twin = noise(6000, 4);
  const Tree releaseTree = testing::sorted({{"big.bin", big},
                                            {"small.bin", small},
                                            {"lib/", ""},
                                            {"lib/deep.bin", deep},
                                            {"twin1.bin", twin},
                                            {"twin2.bin", twin}});
  ChunkIndex index;

  void SetUp() override {
    testing::makeTree(release, releaseTree);
    auto inputs = listZipInputs(release);
    ASSERT_TRUE(inputs) << inputs.error().message();
    auto written = writeChunkedArchive(archive, *inputs, kSizes);
    ASSERT_TRUE(written) << written.error().message();
    index = std::move(*written);
  }

  const IndexEntry& entry(std::string_view path) const {
    for (const IndexEntry& e : index.entries) {
      if (e.path == path) return e;
    }
    throw std::runtime_error("no entry " + std::string(path));
  }
  std::size_t chunksOf(std::string_view path) const { return entry(path).chunks.size(); }
};

// Every chunk that the plan takes from the installed folder is there, at the
// offset it names, with the content of the release's chunk.
void expectSourcesHold(const UpdatePlan& plan, const ChunkIndex& index, const std::string& installed) {
  for (const PlannedFile& f : plan.files) {
    const IndexEntry& e = index.entries[f.entry];
    if (f.state == FileState::Unchanged) continue;
    ASSERT_EQ(f.sources.size(), e.chunks.size()) << e.path;
    for (std::size_t i = 0; i < e.chunks.size(); ++i) {
      if (!f.sources[i]) continue;
      const std::string content = testing::readText(paths::join({installed, paths::clean(f.sources[i]->path)}));
      const std::string piece = content.substr(static_cast<std::size_t>(f.sources[i]->offset), e.chunks[i].length);
      auto hash = crypto::Sha256::create();
      ASSERT_TRUE(hash && hash->update(piece));
      const std::string digest = hash->finish().value();
      EXPECT_EQ(digest, std::string(e.chunks[i].sha256.begin(), e.chunks[i].sha256.end())) << e.path << " #" << i;
    }
  }
}

// What a plan says, source by source and request by request.
std::string layout(const UpdatePlan& plan) {
  std::string out;
  for (const PlannedFile& f : plan.files) {
    out += std::to_string(f.entry) + ":" + std::to_string(static_cast<int>(f.state));
    for (const auto& source : f.sources) {
      out += source ? " " + source->path + "@" + std::to_string(source->offset) : " fetched";
    }
    out += "\n";
  }
  for (const ByteRange& r : plan.requests) out += std::to_string(r.offset) + "+" + std::to_string(r.length) + " ";
  for (const IndexChunk& c : plan.fetched) out += " " + std::to_string(c.offset);
  return out;
}

TEST_F(Plan, WhatAnInstalledFolderHoldsIsNotFetched) {
  std::string edited = big;
  edited.replace(20000, 30, noise(30, 9));
  const struct {
    const char* name;
    std::function<void()> install;
    std::size_t unchanged, changed, fresh;
    std::function<std::size_t()> reused;  // chunks of the files to write that the folder holds
    std::function<bool(const UpdatePlan&)> fetched;
  } cases[] = {
      {"a first installation", [] {}, 0, 0, 5, [] { return std::size_t{0}; },
       [&](const UpdatePlan& p) {
         // Every chunk once: the twins share theirs.
         return p.chunksFetched == chunksOf("big.bin") + chunksOf("small.bin") + chunksOf("lib/deep.bin") +
                                       chunksOf("twin1.bin");
       }},
      {"the same release", [&] { testing::makeTree(installed, releaseTree); }, 5, 0, 0, [] { return std::size_t{0}; },
       [](const UpdatePlan& p) { return p.chunksFetched == 0 && p.requests.empty() && p.bytesToDownload == 0; }},
      {"a file changed in its middle",
       [&] {
         Tree tree = releaseTree;
         for (auto& [name, content] : tree) {
           if (name == "big.bin") content = edited;
         }
         testing::makeTree(installed, tree);
       },
       4, 1, 0, [&] { return chunksOf("big.bin") - 1; },
       [](const UpdatePlan& p) { return p.chunksFetched >= 1 && p.chunksFetched <= 2; }},
      {"files moved and renamed",
       [&] {
         // Two copies: the plan takes the same one however the files are
         // shared out between threads.
         testing::makeTree(installed,
                           {{"old/names/big-renamed.bin", big}, {"old/names/big-copy.bin", big}, {"deep.bin", deep}});
       },
       0, 0, 5, [&] { return chunksOf("big.bin") + chunksOf("lib/deep.bin"); },
       [&](const UpdatePlan& p) {
         return p.chunksFetched == chunksOf("small.bin") + chunksOf("twin1.bin");
       }},
      {"what no backup holds is no source",
       [&] {
         testing::makeTree(installed, {{"_app_data/big.bin", big}, {"small.bin.old", small}, {"x.log", deep}});
       },
       0, 0, 5, [] { return std::size_t{0}; }, [](const UpdatePlan& p) { return p.chunksReused == 0; }},
      // Links inside the folder lead outside the installation: what they
      // reach is never read, not even the release's own files; nor is a
      // FIFO, which would block the plan.
      {"links and special files are no source",
       [&] {
         const std::string outside = box.path({"outside"});
         (void)platform::removeTree(outside);
         testing::makeTree(outside, {{"deep.bin", deep}, {"big.bin", big}});
         testing::makeTree(installed, {{"twin1.bin.txt", "a user's note"}});
         testing::makeFolderLink(outside, paths::join({installed, "lib"}));
         testing::makeFileLink(paths::join({outside, "big.bin"}), paths::join({installed, "big.bin"}));
         testing::makeFileLink(paths::join({outside, "big.bin"}), paths::join({installed, "other.bin"}));
#ifndef _WIN32
         ASSERT_TRUE(testing::makeFifo(paths::join({installed, "small.bin"})));
#endif
       },
       0, 0, 5, [] { return std::size_t{0}; }, [](const UpdatePlan& p) { return p.chunksReused == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::removeTree(installed));
    c.install();
    auto plan = planUpdate(index, installed);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->filesUnchanged, c.unchanged);
    EXPECT_EQ(plan->filesChanged, c.changed);
    EXPECT_EQ(plan->filesNew, c.fresh);
    EXPECT_EQ(plan->chunksReused, c.reused());
    EXPECT_TRUE(c.fetched(*plan)) << plan->chunksFetched << " chunks fetched";
    expectSourcesHold(*plan, index, installed);
    std::uint64_t requested = 0;
    for (const ByteRange& r : plan->requests) requested += r.length;
    EXPECT_EQ(requested, plan->bytesToDownload);
    EXPECT_GE(plan->bytesToDownload, plan->chunkBytes);
    EXPECT_EQ(plan->archiveSize, index.archiveSize);
    // The files are read on several threads; the plan is the one a single
    // thread makes.
    for (unsigned threads : {1u, 4u}) {
      auto same = planUpdate(index, installed, {PlanSettings{}.mergeGap, PlanSettings{}.largestRequest, threads});
      ASSERT_TRUE(same) << same.error().message();
      EXPECT_EQ(layout(*same), layout(*plan)) << threads << " threads";
    }
  }
}

// A chunk that two files hold is fetched once; ranges close together are
// fetched together, within the largest request.
TEST_F(Plan, RangesAreFetchedOnceAndMergedWithinTheLimits) {
  auto plain = planUpdate(index, installed, {0, 1});
  ASSERT_TRUE(plain) << plain.error().message();
  std::size_t chunks = 0;
  for (const IndexEntry& e : index.entries) chunks += e.chunks.size();
  EXPECT_EQ(plain->chunksFetched, chunks - chunksOf("twin2.bin"));
  // No gap allowed and no room: one request a chunk.
  EXPECT_EQ(plain->requests.size(), plain->chunksFetched);
  EXPECT_EQ(plain->bytesToDownload, plain->chunkBytes);

  // Every gap allowed: one request, from the first chunk to the last.
  auto merged = planUpdate(index, installed, {index.archiveSize, index.archiveSize});
  ASSERT_TRUE(merged) << merged.error().message();
  ASSERT_EQ(merged->requests.size(), 1u);
  EXPECT_EQ(merged->requests[0].offset, plain->requests.front().offset);
  EXPECT_EQ(merged->requests[0].offset + merged->requests[0].length,
            plain->requests.back().offset + plain->requests.back().length);

  // Requests are never merged beyond the largest.
  auto bounded = planUpdate(index, installed, {index.archiveSize, 8192});
  ASSERT_TRUE(bounded) << bounded.error().message();
  EXPECT_GT(bounded->requests.size(), 1u);
  for (const ByteRange& r : bounded->requests) EXPECT_LE(r.length, 8192u + kSizes.max);
  for (std::size_t i = 1; i < bounded->requests.size(); ++i) {
    EXPECT_GE(bounded->requests[i].offset, bounded->requests[i - 1].offset + bounded->requests[i - 1].length);
  }
}

// An installed folder reached through a link (a junction on Windows) is
// read as the folder it leads to: its moved files still serve.
TEST_F(Plan, AFolderReachedThroughALinkIsRead) {
  const std::string real = box.path({"real"});
  testing::makeTree(real, {{"old/big-renamed.bin", big}, {"deep.bin", deep}});
  const std::string link = box.path({"linked"});
  testing::makeFolderLink(real, link);
  auto plan = planUpdate(index, link);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->filesNew, 5u);
  EXPECT_EQ(plan->chunksReused, chunksOf("big.bin") + chunksOf("lib/deep.bin"));
  expectSourcesHold(*plan, index, link);
}

}  // namespace
}  // namespace updater::delta
