// Apply runs of an Updater.exe built with the tests' release key pinned
// (bin/pinned/Updater.exe): a package is installed only with a signature of
// its exact bytes beside it, as kaldo-release pack --sign writes it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "crypto/signature.h"
#include "platform/file.h"
#include "support/mode_fixture.h"

namespace updater::modes_test {
namespace {

using testing::contains;
using testing::readTree;

// Reads a file whole from testdata/signing beside the test program, so the result does not depend
// on the current directory.
std::string signingData(std::string_view name) {
  return testing::readText(testing::besideTestProgram({"testdata", "signing", name}));
}

// Signs data with the PEM text in key. A failed signing is recorded without stopping the test and
// yields an empty string, so the case then runs with an empty .sig file.
std::string signedBy(const std::string& key, const std::string& data) {
  auto signature = crypto::signData(key, data);
  EXPECT_TRUE(signature) << signature.error().message();
  return signature ? *signature : std::string();
}

class SignedPackageE2E : public ModeE2E {};

// The cases share one install directory and one package path, and before is read only once. The
// refused cases must leave the install as it was, so the case that installs has to stay last: one
// after it would be compared with a tree that is out of date.
TEST_F(SignedPackageE2E, OnlyAPackageSignedWithThePinnedKeyIsInstalled) {
  prepare();
  const Tree before = readTree(install);
  const std::string release = testing::readText(package);
  const std::string key = signingData("key.pem");
  std::string changed = release;
  // Flips the lowest bit of the middle byte, so a byte 0x61 becomes 0x60. The length stays the
  // same, and only a check of the contents can notice the change.
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 1);
  const std::string signature = package + ".sig";
  const std::string refused = "FATAL: package signature check failed (" + signature + "): ";

  const struct {
    const char* name;
    std::string package;                    // the bytes at --package
    std::optional<std::string> signature;   // none: no .sig beside it
    std::string line;                       // the last line begins with it; empty: installed
  } cases[] = {
      {"no signature", release, std::nullopt, refused + "open " + signature},
      {"a signature of another key", release, signedBy(signingData("other-key.pem"), release),
       refused + "signature does not match the data and key"},
      {"a package changed after signing", changed, signedBy(key, release),
       refused + "signature does not match the data and key"},
      {"a signature that is no signature", release, std::string("not DER"), refused + "signature is not a DER"},
      {"signed with the pinned key", release, signedBy(key, release), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeText(package, c.package);
    (void)platform::removeTree(signature);
    // A signature left by the case before would hide the missing one, so the old file is removed
    // first and a new one is written only where the case has it.
    if (c.signature) testing::writeText(signature, *c.signature);

    const ProcessResult r = testing::runUpdaterExeAt(
        box, testing::besideTestProgram({"pinned", "Updater.exe"}),
        {"--install-dir", install, "--package", package, "--wait-pid", "0", "--restart=false"});

    const auto lines = messages(r);
    ASSERT_FALSE(lines.empty());
    if (c.line.empty()) {
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(contains(lines, "Package signature verified: " + signature)) << r.out;
      expectSameTree(readTree(install), treeAfterApply(before, newRelease()));
      EXPECT_EQ(backups().size(), 1u);
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      // Finding the text at position 0 makes this a test of how the line begins, which leaves the
      // rest of the message open.
      EXPECT_EQ(lines.back().rfind(c.line, 0), 0u) << lines.back();
      // Refused before the lock, before anything was touched.
      EXPECT_FALSE(contains(lines, "Acquiring updater mutex..."));
      expectSameTree(readTree(install), before);
      EXPECT_TRUE(backups().empty());
    }
    // Holds for both outcomes: neither a refusal nor a finished install leaves a staging folder
    // behind.
    EXPECT_TRUE(stagingDirs().empty());
  }
}

}  // namespace
}  // namespace updater::modes_test
