// Keys and signatures of ours through OpenSSL's command line, which a vendor
// may use to check them (Linux only).
#ifndef _WIN32
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "crypto/fixtures.h"
#include "crypto/signature.h"
#include "platform/process.h"
#include "support/sandbox.h"

namespace updater::crypto {
namespace {

// The openssl program on PATH; empty when there is none.
std::string opensslProgram() {
  // getenv gives null when PATH is unset; the empty view then skips the loop and the result is
  // empty.
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    // With no colon left, substr takes the whole remainder as the last entry. "/usr/bin:/bin"
    // gives "/usr/bin", then "/bin", and then rest is empty and the loop ends.
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty entry traditionally means the current directory; it is passed over here.
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/openssl";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

class OpensslInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = opensslProgram();
    // A skip in SetUp keeps the test body from running, so run() never starts with an empty
    // program_.
    if (program_.empty()) GTEST_SKIP() << "openssl is not installed (not on PATH)";
  }

  // Runs openssl with the arguments in the sandbox; its output in `out`.
  int run(const std::vector<std::string>& args, std::string* out = nullptr) {
    platform::SpawnOptions spawn;
    spawn.program = program_;
    spawn.args = args;
    spawn.workDir = box_.root();
    // With the null device as input, openssl finds end of file at once instead of waiting on a
    // terminal.
    spawn.stdinPath = platform::kNullDevice;
    // Every run uses the same two output files, so a caller that needs the output takes it through
    // `out` before the next run.
    spawn.stdoutPath = box_.path({"openssl.out"});
    spawn.stderrPath = box_.path({"openssl.err"});
    const int status = testing::runToEnd(spawn);
    // A negative status returns before either file is read and leaves `out` as it was.
    if (status < 0) return status;
    if (out != nullptr) *out = testing::readText(spawn.stdoutPath);
    if (status != 0) std::cerr << "openssl exited with " << status << ": " << testing::readText(spawn.stderrPath);
    return status;
  }

  // Returns the path so that a call can stand directly in an argument list; the file is then
  // written before openssl starts.
  std::string file(std::string_view name, std::string_view content) {
    const std::string path = box_.path({name});
    testing::writeText(path, content);
    return path;
  }

  testing::Sandbox box_;
  std::string program_;
};

TEST_F(OpensslInterop, OpensslReadsOurKeyAndVerifiesOurSignatures) {
  auto pair = generateSigningKey();
  ASSERT_TRUE(pair) << pair.error().message();
  const std::string key = file("key.pem", pair->privateKeyPem);
  std::string spki;
  // The DER form of the public key, once in base64, must equal our publicKey string byte for byte.
  ASSERT_EQ(run({"pkey", "-in", key, "-pubout", "-outform", "DER"}, &spki), 0);
  EXPECT_EQ(base64Encode(spki), pair->publicKey);
  // The same public key again, now as a PEM file for the -verify calls below.
  ASSERT_EQ(run({"pkey", "-in", key, "-pubout", "-out", box_.path({"key.pub.pem"})}), 0);

  const std::string data = "KALDO 1.5 release archive stand-in\n";
  auto signature = signData(pair->privateKeyPem, data);
  ASSERT_TRUE(signature) << signature.error().message();
  const std::string sig = file("data.sig", *signature);
  std::string verdict;
  EXPECT_EQ(
      run({"dgst", "-sha256", "-verify", box_.path({"key.pub.pem"}), "-signature", sig, file("data", data)}, &verdict),
      0);
  EXPECT_EQ(verdict, "Verified OK\n");
  // The same check refuses other data, so the verdict above means something.
  EXPECT_NE(
      run({"dgst", "-sha256", "-verify", box_.path({"key.pub.pem"}), "-signature", sig, file("other", data + "!")}), 0);
}

// The opposite direction: openssl signs with our private key and verifySignature checks the
// result.
TEST_F(OpensslInterop, OpensslSignaturesWithOurKeyVerify) {
  auto pair = generateSigningKey();
  ASSERT_TRUE(pair) << pair.error().message();
  const std::string data = "KALDO 1.5 release archive stand-in\n";
  ASSERT_EQ(run({"dgst", "-sha256", "-sign", file("key.pem", pair->privateKeyPem), "-out", box_.path({"data.sig"}),
                 file("data", data)}),
            0);
  // The signature goes in as the raw bytes openssl wrote, with no base64 step between.
  const Status verified = verifySignature(pair->publicKey, data, testing::readText(box_.path({"data.sig"})));
  EXPECT_TRUE(verified) << verified.error().message();
}

}  // namespace
}  // namespace updater::crypto
#endif
