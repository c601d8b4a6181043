/*
 * Checks both forms of sha256File, by path and by open file, against fixed digests. Each case
 * writes its content into a sandbox, digests it by path, then opens it, moves the read position
 * and digests the handle, so both forms must meet the same constant. A second test covers paths
 * that give no digest: a missing file and a folder.
 */
#include "crypto/file_digest.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/file_system.h"
#include "support/sandbox.h"

namespace updater::crypto {
namespace {

using testing::Sandbox;

// Published test vectors of SHA-256, and one (from Python's hashlib) whose
// content ends part-way through the fourth read of the streaming buffer.
TEST(Sha256File, DigestsOfKnownContent) {
  Sandbox box;
  const struct {
    const char* name;
    std::string content;
    const char* digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"three buffers and a bit", std::string(3 * 1048576 + 17, 'a'),
       "8cb91458835f2fefeb12cf01e67a7ea18523a0567d4835a974dc04c2ddbb955b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = box.path({std::string(c.name) + ".bin"});
    testing::writeText(path, c.content);
    auto digest = sha256File(path);
    ASSERT_TRUE(digest) << digest.error().message();
    // The comparison is exact, so the digest must be 64 lower-case hex digits with no prefix.
    EXPECT_EQ(*digest, c.digest);

    // An open file from its first byte, wherever it was read up to before.
    auto file = platform::systemFileSystem().openRead(path);
    ASSERT_TRUE(file) << file.error().message();
    // Three bytes cover different starts: the empty file has none to give, and that read must
    // still succeed; "abc" is left at its end; the longer files are left near their beginning.
    char skipped[3];
    ASSERT_TRUE(file->read(skipped, sizeof skipped));
    auto fromHandle = sha256File(*file);
    ASSERT_TRUE(fromHandle) << fromHandle.error().message();
    EXPECT_EQ(*fromHandle, c.digest);
    // Digesting through a handle leaves it open for the caller.
    EXPECT_TRUE(file->isOpen());
  }
}

TEST(Sha256File, ErrorsOfTheFileComeBackUnchanged) {
  Sandbox box;
  auto missing = sha256File(box.path({"missing.zip"}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errorIs(missing.error(), ErrorKind::NotFound));
  EXPECT_NE(missing.error().message().find("missing.zip"), std::string::npos) << missing.error().message();

  // Only failure is required here; the kind of error is left open.
  auto folder = sha256File(box.mkdir({"folder.zip"}));
  EXPECT_FALSE(folder);
}

}  // namespace
}  // namespace updater::crypto
