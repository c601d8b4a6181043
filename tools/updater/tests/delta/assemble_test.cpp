#include "delta/assemble.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "delta/chunked_archive.h"
#include "delta/plan.h"
#include "platform/file.h"
#include "support/sandbox.h"
#include "support/tree.h"
#include "support/zip_builder.h"
#include "zip/zip_writer.h"

namespace updater::delta {
namespace {

using testing::Tree;

std::string noise(std::size_t size, std::uint64_t seed) {
  return testing::noiseBytes(size, seed * 0x9e3779b97f4a7c15ull + 7);
}

constexpr ChunkSizes kSizes{256, 1024, 4096};

// What a fetch does to the archive's bytes of a range before handing them
// over, in pieces of at most 700 bytes (so chunks arrive split).
using Tamper = std::function<std::string(const ByteRange&, std::string)>;

class Assemble : public ::testing::Test {
 protected:
  testing::Sandbox box;
  const std::string release = box.path({"release"});
  const std::string archive = box.path({"release.zip"});
  const std::string installed = box.path({"installed"});
  const std::string staging = box.path({"staging"});
  const std::string store = box.path({"chunks.store"});
  const std::string big = noise(40000, 1);
  const std::string text = std::string(30000, 'k') + noise(500, 2);  // deflates well
  const Tree releaseTree = testing::sorted({{"KALDO.exe", big},
                                            {"text.txt", text},
                                            {"lib/", ""},
                                            {"lib/deep.bin", noise(12000, 3)},
                                            {"empty/", ""},
                                            {"zero.dat", ""},
                                            {"twin1.bin", noise(6000, 4)},
                                            {"twin2.bin", noise(6000, 4)}});
  ChunkIndex index;
  std::uint64_t fetchedBytes = 0;

  void SetUp() override {
    testing::makeTree(release, releaseTree);
    auto inputs = listZipInputs(release);
    ASSERT_TRUE(inputs) << inputs.error().message();
    auto written = writeChunkedArchive(archive, *inputs, kSizes);
    ASSERT_TRUE(written) << written.error().message();
    index = std::move(*written);
  }

  RangeSource fetcher(Tamper tamper = {}) {
    return [this, tamper](const ByteRange& range, const std::function<Status(std::string_view)>& onData) -> Status {
      std::string bytes = testing::readText(archive).substr(static_cast<std::size_t>(range.offset),
                                                             static_cast<std::size_t>(range.length));
      if (tamper) bytes = tamper(range, std::move(bytes));
      for (std::size_t at = 0; at < bytes.size(); at += 700) {
        fetchedBytes += std::min<std::size_t>(700, bytes.size() - at);
        if (auto ok = onData(std::string_view(bytes).substr(at, 700)); !ok) return ok;
      }
      return {};
    };
  }

  Expected<UpdatePlan> plan() { return planUpdate(index, installed, {512, 1 << 20}); }

  Status assemble(const UpdatePlan& p, unsigned threads, Tamper tamper = {}, std::function<void()> afterDownload = {}) {
    std::uint64_t lastProgress = 0;
    bool downloadDone = false;
    Status status = assembleRelease(
        index, p, installed, staging, store,
        [&, f = fetcher(std::move(tamper))](const ByteRange& r, const std::function<Status(std::string_view)>& d) {
          return f(r, d);
        },
        [&](std::uint64_t received, std::uint64_t total) {
          EXPECT_GE(received, lastProgress);
          EXPECT_EQ(total, p.bytesToDownload);
          lastProgress = received;
          if (received == total && !downloadDone && afterDownload) {
            downloadDone = true;
            afterDownload();
          }
        },
        platform::systemFileSystem(), threads);
    if (status) {
      EXPECT_EQ(lastProgress, p.bytesToDownload);
    }
    return status;
  }
};

// The staged tree is the release, whatever the installed folder held, and
// only the plan's bytes were fetched.
TEST_F(Assemble, BuildsTheReleaseFromWhatIsInstalledAndTheFetchedChunks) {
  std::string edited = big;
  edited.replace(20000, 40, noise(40, 9));
  const struct {
    const char* name;
    Tree installed;
  } cases[] = {
      {"nothing installed", {}},
      {"the same release", releaseTree},
      {"a file changed by hand in its middle", [&] {
         Tree t = releaseTree;
         for (auto& [name, content] : t) {
           if (name == "KALDO.exe") content = edited;
         }
         return t;
       }()},
      {"files moved and renamed, one missing", {{"old/KALDO-renamed.exe", big}, {"deep.bin", noise(12000, 3)}}},
      {"another release's files and a stray one", {{"KALDO.exe", noise(40000, 11)}, {"stray.txt", "x"}}},
  };
  for (const auto& c : cases) {
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      ASSERT_TRUE(platform::removeTree(installed));
      ASSERT_TRUE(platform::removeTree(staging));
      if (!c.installed.empty()) testing::makeTree(installed, c.installed);
      auto p = plan();
      ASSERT_TRUE(p) << p.error().message();
      fetchedBytes = 0;
      auto status = assemble(*p, threads);
      ASSERT_TRUE(status) << status.error().message();
      EXPECT_EQ(testing::readTree(staging), releaseTree);
      EXPECT_EQ(fetchedBytes, p->bytesToDownload);
    }
  }
}

// Nothing unverified is written: each fault of the download or of the
// installed folder ends the assembly with its cause.
TEST_F(Assemble, RefusesBadBytesAndFilesThatChangedSinceThePlan) {
  std::string edited = big;
  edited.replace(1000, 40, noise(40, 9));
  const struct {
    const char* name;
    Tamper tamper;
    std::function<void()> afterDownload;  // what changes in the installed folder meanwhile
    const char* error;
  } cases[] = {
      {"a flipped byte in a chunk",
       [](const ByteRange&, std::string b) {
         b[b.size() / 2] ^= 0x20;
         return b;
       },
       {}, "chunk"},
      {"more bytes than asked", [](const ByteRange&, std::string b) { return b + "extra"; }, {}, "more than"},
      {"fewer bytes than asked", [](const ByteRange&, std::string b) { return b.substr(0, b.size() - 1); }, {},
       "of the"},
      {"another range's bytes", [this](const ByteRange& r, std::string) {
         return testing::readText(archive).substr(0, static_cast<std::size_t>(r.length));
       },
       {}, "chunk"},
      {"an unchanged file changed meanwhile", {},
       [this] { testing::makeTree(installed, {{"text.txt", std::string(30500, 'j')}}); }, "SHA-256"},
      {"a reused chunk's file changed meanwhile", {},
       [this] { testing::makeTree(installed, {{"KALDO.exe", noise(40000, 12)}}); }, "SHA-256"},
      {"a reused chunk's file removed meanwhile", {},
       [this] { ASSERT_TRUE(platform::removeTree(paths::join({installed, "KALDO.exe"}))); }, "cannot be read"},
  };
  for (const auto& c : cases) {
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      ASSERT_TRUE(platform::removeTree(installed));
      ASSERT_TRUE(platform::removeTree(staging));
      // KALDO.exe changed in one place: most of its chunks are reused.
      testing::makeTree(installed, releaseTree);
      testing::makeTree(installed, {{"KALDO.exe", edited}});
      auto p = plan();
      ASSERT_TRUE(p) << p.error().message();
      ASSERT_GT(p->chunksReused, 0u);
      ASSERT_FALSE(p->requests.empty());
      auto status = assemble(*p, threads, c.tamper, c.afterDownload);
      ASSERT_FALSE(status);
      EXPECT_NE(status.error().message().find(c.error), std::string::npos) << status.error().message();
    }
  }
}

}  // namespace
}  // namespace updater::delta
