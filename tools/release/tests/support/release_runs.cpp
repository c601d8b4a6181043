/*
 * Builds the release folder that the pack tests use, from seeded content so that each run packs
 * the same bytes, and starts the built program on request. Tests can thus call the command in
 * their own process or run the real executable in a sandbox.
 */
#include "support/release_runs.h"

#include <random>

#include "release/pack.h"
#include "support/zip_builder.h"

namespace updater::release_test {

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

// Names ending in a slash are folders. The list needs sorting: in byte order "plugins/a-b.dll"
// comes before "plugins/a/", as '-' is 0x2D and '/' is 0x2F.
testing::Tree exampleRelease() {
  return testing::sorted({
      {"KALDO.exe", testing::sampleContent(kMiB + 4321, 1)},
      {"Updater.exe", testing::sampleContent(kMiB / 2 + 10, 2)},
      {"bin/", ""},
      {"bin/big.dll", testing::sampleContent(3 * kMiB + 5, 3)},
      {"bin/noise.dat", noise(kMiB + kMiB / 2, 4)},
      {"docs/", ""},
      {"docs/\u043e\u0442\u0447\u0451\u0442 \u2116 1.txt",
       "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440\n"},
      {"empty-folder/", ""},
      {"empty.txt", ""},
      {"plugins/", ""},
      {"plugins/a/", ""},
      {"plugins/a/b/", ""},
      {"plugins/a/b/empty/", ""},
      {"plugins/a-b.dll", testing::sampleContent(40000, 5)},
  });
}

std::string releaseProgram() {
#ifdef _WIN32
  return testing::besideTestProgram({"kaldo-release.exe"});
#else
  return testing::besideTestProgram({"kaldo-release"});
#endif
}

testing::ProcessResult runRelease(const testing::Sandbox& box, const std::vector<std::string>& args) {
  return testing::runUpdaterExeAt(box, releaseProgram(), args);
}

std::string packUsageText() { return release::packUsage(); }

}  // namespace updater::release_test
