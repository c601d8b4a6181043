// Runs of the built kaldo-release: keygen's key pair, pack --sign, and what
// verify accepts and refuses of a published release.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/paths.h"
#include "crypto/signature.h"
#include "platform/file.h"
#include "release/verify.h"
#include "support/mode_fixture.h"
#include "support/release_runs.h"
#include "support/release_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace updater {
namespace {

using testing::ProcessResult;
using testing::Sandbox;

// The last line of a program's output, without its line feed.
std::string lastLine(const std::string& out) {
  const auto lines = testing::splitLines(out);
  return lines.empty() ? std::string() : lines.back();
}

class SignE2E : public ::testing::Test {
 protected:
  Sandbox box;
  const std::string from = box.path({"release"});
  const std::string out = box.path({"published"});
  const std::string key = box.path({"vendor.key"});
  std::string publicKey;

  void SetUp() override {
    testing::makeTree(from, release_test::exampleRelease());
    const ProcessResult made = run({"keygen", "--out", key});
    ASSERT_EQ(made.status, 0) << made.err;
    publicKey = lastLine(made.out);
  }
  ProcessResult run(const std::vector<std::string>& args) { return release_test::runRelease(box, args); }
  ProcessResult pack(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"pack", "--from", from, "--version", "2.0.1", "--out", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  std::string manifest() const { return paths::join({out, "latest.json"}); }
  std::string signature() const { return paths::join({out, "latest.json.sig"}); }
  std::string archive() const { return paths::join({out, "KALDO-2.0.1.zip"}); }
  std::string archiveSignature() const { return archive() + ".sig"; }
};

TEST_F(SignE2E, KeygenWritesAPrivateKeyWhosePublicHalfIsTheLastLine) {
  const std::string pem = testing::readText(key);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
  auto derived = crypto::publicKeyOf(pem);
  ASSERT_TRUE(derived) << derived.error().message();
  EXPECT_EQ(publicKey, *derived);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  // Another run makes another key, and never over an existing file.
  const std::string second = box.path({"second.key"});
  const ProcessResult other = run({"keygen", "--out", second});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_NE(lastLine(other.out), publicKey);
  const ProcessResult again = run({"keygen", "--out", key});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.starts_with("kaldo-release: cannot create the key file " + key + ": ")) << again.err;
  EXPECT_EQ(testing::readText(key), pem);

  const ProcessResult noOut = run({"keygen"});
  EXPECT_EQ(noOut.status, 2);
  EXPECT_TRUE(noOut.err.starts_with("kaldo-release: keygen needs --out\n")) << noOut.err;
}

TEST_F(SignE2E, PackSignsTheManifestsExactBytes) {
  const ProcessResult r = pack({"--sign", key});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testing::contains(testing::splitLines(r.out),
                                "kaldo-release: wrote " + signature() + ", signed by the public key " + publicKey))
      << r.out;
  EXPECT_TRUE(crypto::verifySignature(publicKey, testing::readText(manifest()), testing::readText(signature())));
  // The archive's signature, made from its digest, is the signature of its
  // bytes as any signer of the data makes it.
  EXPECT_TRUE(testing::contains(testing::splitLines(r.out),
                                "kaldo-release: wrote " + archiveSignature() +
                                    ", the archive's signature for the updater's apply mode"))
      << r.out;
  const Status archiveSigned =
      crypto::verifySignature(publicKey, testing::readText(archive()), testing::readText(archiveSignature()));
  EXPECT_TRUE(archiveSigned) << archiveSigned.error().message();

  // Packed again without a key, the old signatures would not match the new
  // manifest and archive: they go, with a warning each.
  const ProcessResult unsigned_ = pack({"--notes", "no signature"});
  ASSERT_EQ(unsigned_.status, 0) << unsigned_.err;
  EXPECT_FALSE(platform::pathExists(signature()));
  EXPECT_FALSE(platform::pathExists(archiveSignature()));
  EXPECT_EQ(unsigned_.err,
            "kaldo-release: warning: removed " + signature() + ", the signature of an earlier manifest\n" +
                "kaldo-release: warning: removed " + archiveSignature() + ", the signature of an earlier archive\n");
}

TEST_F(SignE2E, AKeyThatCannotSignIsRefusedBeforeAnythingIsWritten) {
  testing::writeText(box.path({"not-a-key.pem"}), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const struct {
    const char* name;
    std::string keyFile;
    std::string message;
  } cases[] = {
      {"missing", box.path({"missing.key"}),
       "kaldo-release: the signing key " + box.path({"missing.key"}) + " cannot be read: "},
      {"not a key", box.path({"not-a-key.pem"}),
       "kaldo-release: the signing key " + box.path({"not-a-key.pem"}) + " cannot be used: "},
      {"a public key", box.path({"vendor.pub"}),
       "kaldo-release: the signing key " + box.path({"vendor.pub"}) + " cannot be used: "},
  };
  testing::writeText(box.path({"vendor.pub"}), publicKey + "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = pack({"--sign", c.keyFile});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
    EXPECT_FALSE(platform::pathExists(out));
  }
}

TEST_F(SignE2E, VerifyAcceptsTheSignedReleaseAsPublished) {
  ASSERT_EQ(pack({"--sign", key}).status, 0);
  // The manifest as a path (before or after the key) and as a file:// URL.
  auto url = release::fileUrlOfPath(manifest());
  ASSERT_TRUE(url) << url.error().message();
  for (const auto& args : std::vector<std::vector<std::string>>{{"verify", manifest(), "--key", publicKey},
                                                                {"verify", "--key=" + publicKey, manifest()},
                                                                {"verify", *url, "--key", publicKey}}) {
    const ProcessResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lastLine(r.out), "kaldo-release: verified version 2.0.1 at " + *url) << r.out;
  }
}

// Each way a published release can be wrong, as verify tells it.
TEST_F(SignE2E, VerifyRefusesEachFault) {
  ASSERT_EQ(pack({"--sign", key}).status, 0);
  const std::string goodManifest = testing::readText(manifest());
  const std::string goodSignature = testing::readText(signature());
  const std::string goodArchive = testing::readText(archive());
  const std::string goodArchiveSignature = testing::readText(archiveSignature());
  const std::string pem = testing::readText(key);
  const ProcessResult other = run({"keygen", "--out", box.path({"other.key"})});
  ASSERT_EQ(other.status, 0);
  const auto signedAs = [&](const std::string& manifestText) {
    auto s = crypto::signData(pem, manifestText);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : std::string();
  };
  // An archive of the same size whose last byte differs.
  std::string flipped = goodArchive;
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  // A manifest and signature made for an archive that is no zip at all.
  const std::string garbage(goodArchive.size(), 'x');
  std::string forGarbage = goodManifest;
  forGarbage.replace(forGarbage.find(testing::sha256Hex(goodArchive)), 64, testing::sha256Hex(garbage));

  auto url = release::fileUrlOfPath(manifest());
  ASSERT_TRUE(url);
  const std::string refusedSignature =
      "kaldo-release: the manifest's signature does not hold: не удалось проверить подпись обновления (" + *url + "): ";
  auto archiveUrl = release::fileUrlOfPath(archive());
  ASSERT_TRUE(archiveUrl);
  const std::string refusedArchiveSignature =
      "kaldo-release: the archive's signature does not hold: не удалось проверить подпись обновления (" + *archiveUrl +
      "): ";
  const struct {
    const char* name;
    std::string key;
    std::string manifest;
    std::string signature;
    std::string archive;
    std::string archiveSignature;
    std::string message;  // what standard error begins with
  } cases[] = {
      {"another key", lastLine(other.out), goodManifest, goodSignature, goodArchive, goodArchiveSignature,
       refusedSignature},
      {"a manifest changed after signing", publicKey, goodManifest + " ", goodSignature, goodArchive,
       goodArchiveSignature, refusedSignature},
      {"no signature", publicKey, goodManifest, "", goodArchive, goodArchiveSignature, refusedSignature},
      {"a changed archive", publicKey, goodManifest, goodSignature, flipped, goodArchiveSignature,
       "kaldo-release: the archive's SHA-256 is " + testing::sha256Hex(flipped)},
      {"a shorter archive", publicKey, goodManifest, goodSignature, goodArchive.substr(1), goodArchiveSignature,
       "kaldo-release: the archive has " + std::to_string(goodArchive.size() - 1) + " bytes, the manifest says"},
      {"no signature of the archive", publicKey, goodManifest, goodSignature, goodArchive, "",
       refusedArchiveSignature},
      {"the archive signed as the manifest", publicKey, goodManifest, goodSignature, goodArchive, goodSignature,
       refusedArchiveSignature},
      {"an archive that does not extract", publicKey, forGarbage, signedAs(forGarbage), garbage, signedAs(garbage),
       "kaldo-release: the archive does not extract: "},
      {"a key that is no key", "not-a-key", goodManifest, goodSignature, goodArchive, goodArchiveSignature,
       refusedSignature},
  };
  // A signature that is not there names the fix.
  const std::string fix = "sign the release with kaldo-release pack --sign <private key file>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeText(manifest(), c.manifest);
    testing::writeText(archive(), c.archive);
    (void)platform::removeTree(signature());
    if (!c.signature.empty()) testing::writeText(signature(), c.signature);
    (void)platform::removeTree(archiveSignature());
    if (!c.archiveSignature.empty()) testing::writeText(archiveSignature(), c.archiveSignature);
    const ProcessResult r = run({"verify", manifest(), "--key", c.key});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
    const bool missing = c.signature.empty() || c.archiveSignature.empty();
    EXPECT_EQ(r.err.find(fix) != std::string::npos, missing) << r.err;
    EXPECT_EQ(r.out.find("verified version"), std::string::npos) << r.out;
  }
}

// Without --key, verify checks what every updater checks, and says that no
// signature was; with it, an unsigned release fails and names the fix. The
// key may also come from a file, and pubkey prints what keygen printed.
TEST_F(SignE2E, VerifyAnUnsignedReleaseAndKeysFromFiles) {
  ASSERT_EQ(pack().status, 0);
  auto url = release::fileUrlOfPath(manifest());
  ASSERT_TRUE(url);
  const ProcessResult plain = run({"verify", manifest()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const auto lines = testing::splitLines(plain.out);
  EXPECT_TRUE(testing::contains(
      lines, "kaldo-release: no signature checked (--key checks the manifest's and the archive's, as an updater that "
             "pins the key does)"))
      << plain.out;
  EXPECT_EQ(lastLine(plain.out), "kaldo-release: verified version 2.0.1 at " + *url);

  const ProcessResult pinned = run({"verify", manifest(), "--key", publicKey});
  EXPECT_EQ(pinned.status, 1);
  EXPECT_TRUE(pinned.err.starts_with("kaldo-release: the manifest's signature does not hold: "
                                     "не удалось проверить подпись обновления (" +
                                     *url + "): "))
      << pinned.err;
  EXPECT_TRUE(pinned.err.ends_with("; there is no " + *url + ".sig: sign the release with kaldo-release pack --sign "
                                   "<private key file> and upload the .sig files beside latest.json and the archive\n"))
      << pinned.err;

  // The public key again, from the private key file; and from a file of its own.
  const ProcessResult again = run({"pubkey", "--key", key});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(lastLine(again.out), publicKey);
  const std::string publicFile = box.path({"vendor.pub"});
  testing::writeText(publicFile, publicKey + "\r\n");
  ASSERT_EQ(pack({"--sign", key}).status, 0);
  const ProcessResult fromFile = run({"verify", manifest(), "--key", publicFile});
  ASSERT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(fromFile.out.find("no signature checked"), std::string::npos) << fromFile.out;

  const ProcessResult notAKey = run({"pubkey", "--key", manifest()});
  EXPECT_EQ(notAKey.status, 1);
  EXPECT_TRUE(notAKey.err.starts_with("kaldo-release: the key file " + manifest() + " holds no usable key: "))
      << notAKey.err;
}

TEST_F(SignE2E, VerifyUsageErrors) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"an empty key", {"verify", manifest(), "--key="}, "kaldo-release: --key names no key\n"},
      {"no manifest", {"verify", "--key", publicKey}, "kaldo-release: verify needs a manifest path or URL\n"},
      {"two manifests",
       {"verify", manifest(), "--key", publicKey, "other.json"},
       "kaldo-release: unexpected argument \"other.json\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with(c.err + "usage: kaldo-release verify ")) << r.err;
  }
}

}  // namespace
}  // namespace updater
