// Bootstrap runs of an Updater.exe built with the tests' release key pinned
// (bin/pinned/Updater.exe): only a manifest signed with that key's private
// half is read, and nothing is downloaded for one that is not.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "bootstrap/manifest.h"
#include "crypto/signature.h"
#include "platform/file.h"
#include "support/mode_fixture.h"
#include "support/release_support.h"
#include "support/test_server.h"

namespace updater {
namespace {

using testing::ProcessResult;
using testing::Sandbox;

// The tests' key pair and another (testdata/signing).
std::string signingData(std::string_view name) {
  return testing::readText(testing::besideTestProgram({"testdata", "signing", name}));
}

class SignedManifestE2E : public ::testing::Test {
 protected:
  Sandbox box;
  const std::string install = box.path({"install"});
  const std::string server = box.mkdir({"server"});
  const std::string archive = modes_test::releaseArchive(testing::exampleRelease(), true);
  const std::string token = testing::uniqueToken();
  const std::string manifestPath = paths::join({server, "latest.json"});

  SignedManifestE2E() { testing::writeText(paths::join({server, "KALDO-1.1.zip"}), archive); }

  // The manifest as the server publishes it: the archive by its full URL,
  // which carries the token so that the server's record shows whether it
  // was requested.
  std::string manifest() const {
    return fmt::format(R"({{"version":"1.1","download_url":"{}?t={}","sha256":"{}"}})",
                       testing::fsUrl(paths::join({server, "KALDO-1.1.zip"})), token, testing::sha256Hex(archive));
  }
  static std::string sign(const std::string& key, const std::string& data) {
    auto signature = crypto::signData(key, data);
    EXPECT_TRUE(signature) << signature.error().message();
    return signature ? *signature : std::string();
  }
  // The manifest's URL over HTTP with the token, still ending in ".json" (a
  // URL that does not is taken as a server's root).
  std::string servedManifest() const { return testing::fsUrl(manifestPath) + "?t=" + token + "&as=.json"; }
  ProcessResult runPinned(const std::string& url) {
    return testing::runUpdaterExeAt(box, testing::besideTestProgram({"pinned", "Updater.exe"}),
                                    {"--install-dir", install, "--manifest-url", url, "--no-launch"});
  }
  bool archiveRequested() const {
    for (const auto& request : testing::serverLog(token)) {
      if (request.path.ends_with("KALDO-1.1.zip")) return true;
    }
    return false;
  }
};

TEST_F(SignedManifestE2E, ASignedManifestInstallsOverHttpAndFromAFile) {
  testing::writeText(manifestPath, manifest());
  testing::writeText(manifestPath + ".sig", sign(signingData("key.pem"), manifest()));
  for (const std::string& url : {servedManifest(), testing::fileUrl(manifestPath)}) {
    SCOPED_TRACE(url);
    (void)platform::removeTree(install);
    const ProcessResult r = runPinned(url);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    modes_test::expectSameTree(testing::withoutReleaseRecord(testing::readTree(install)), testing::releaseTree(testing::exampleRelease()));
    EXPECT_TRUE(testing::contains(testing::loggerMessages(r.out), "Manifest signature verified: " + signatureURL(url)))
        << r.out;
  }
  // The signature was fetched beside the manifest, by the same client.
  bool fetchedSignature = false;
  for (const auto& request : testing::serverLog(token)) fetchedSignature |= request.path.ends_with("latest.json.sig");
  EXPECT_TRUE(fetchedSignature);
}

TEST_F(SignedManifestE2E, WhatTheKeyDidNotSignIsRefusedBeforeAnythingIsDownloaded) {
  const std::string good = manifest();
  const std::string signature = sign(signingData("key.pem"), good);
  std::string changed = good;
  changed[changed.find("1.1")] = '2';  // "version":"2.1": one byte
  const struct {
    const char* name;
    std::string manifest;
    std::optional<std::string> signature;  // none: no .sig published (404)
    std::string cause;                     // the error's text after the manifest's URL
  } cases[] = {
      {"a manifest changed by one byte", changed, signature, "signature does not match"},
      {"a signature of another key", good, sign(signingData("other-key.pem"), good), "signature does not match"},
      {"no signature", good, std::nullopt, "404 Not Found"},
      {"a truncated signature", good, signature.substr(0, signature.size() - 5), "signature"},
      {"an empty signature", good, std::string(), "signature"},
  };
  const std::string url = servedManifest();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeText(manifestPath, c.manifest);
    (void)platform::removeTree(manifestPath + ".sig");
    if (c.signature) testing::writeText(manifestPath + ".sig", *c.signature);
    const ProcessResult r = runPinned(url);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string prefix = "\nОШИБКА: не удалось проверить подпись обновления (" + url + "): ";
    ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.cause, prefix.size()), std::string::npos) << r.err;
    // Nothing of the manifest was used: no version shown, no download.
    EXPECT_EQ(r.out.find("Доступна версия"), std::string::npos) << r.out;
    EXPECT_FALSE(archiveRequested());
    for (const auto& name : testing::listDir(box.path({"temp"}))) {
      EXPECT_FALSE(name.starts_with("kaldo_bootstrap_")) << name;
    }
    EXPECT_TRUE(testing::listDir(install).empty());
  }
}

// A signature says who made a manifest, not when or for which platform: a
// server that replays an older signed manifest, or one made for another
// platform, must not get it installed by a pinned updater. The installed
// release is what the install directory records.
TEST_F(SignedManifestE2E, AnOlderOrForeignSignedReleaseIsRefusedUnlessAskedFor) {
  const std::string key = signingData("key.pem");
  // Each release by its version, signed and published as latest.json.
  const auto publish = [&](const std::string& version, const std::string& platform) {
    std::vector<modes_test::ReleaseFile> files = testing::exampleRelease();
    files[1].content = "KALDO " + version + "\n";
    const std::string bytes = modes_test::releaseArchive(files, true);
    const std::string name = "KALDO-" + version + ".zip";
    testing::writeText(paths::join({server, name}), bytes);
    std::string text = fmt::format(R"({{"version":"{}","download_url":"{}","sha256":"{}")", version, name,
                                   testing::sha256Hex(bytes));
    if (!platform.empty()) text += fmt::format(R"(,"platform":"{}")", platform);
    text += "}";
    testing::writeText(manifestPath, text);
    testing::writeText(manifestPath + ".sig", sign(key, text));
    return std::pair{testing::releaseTree(files), testing::sha256Hex(bytes)};
  };
  const std::string pinned = testing::besideTestProgram({"pinned", "Updater.exe"});
  const struct {
    const char* name;
    std::string version;
    std::string platform;
    std::vector<std::string> extra;
    std::string program;
    std::string error;  // empty: installed
  } steps[] = {
      {"a first installation", "2.5", "win64", {}, pinned, ""},
      {"an older release replayed", "2.4", "", {}, pinned,
       "версия 2.4 старше установленной 2.5: возврат к старой версии отменён (если он нужен, запустите программу с "
       "--allow-downgrade)"},
      {"an older pre-release", "2.5-rc1", "", {}, pinned,
       "версия 2.5-rc1 старше установленной 2.5: возврат к старой версии отменён (если он нужен, запустите программу "
       "с --allow-downgrade)"},
      {"a downgrade asked for", "2.4", "", {"--allow-downgrade"}, pinned, ""},
      {"the newer one again", "2.5", "", {}, pinned, ""},
      {"the same one again, a repair", "2.5", "", {}, pinned, ""},
      {"a release for another platform", "2.6", "win32", {}, pinned,
       "обновление 2.6 выпущено для платформы win32, а эта программа — для win64: установка отменена"},
      {"another platform, a downgrade asked for", "2.6", "win32", {"--allow-downgrade"}, pinned,
       "обновление 2.6 выпущено для платформы win32, а эта программа — для win64: установка отменена"},
      {"a version that does not compare", "nightly", "Win64", {}, pinned, ""},
      // Without a key, what the manifest says of itself is not checked.
      {"an updater without a key", "2.4", "win32", {}, testing::updaterExePath(), ""},
  };
  testing::Tree installed;
  std::string installedDigest;
  std::string installedVersion;
  std::string installedPlatform;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto [tree, digest] = publish(step.version, step.platform);
    std::vector<std::string> args = {"--install-dir", install, "--manifest-url", testing::fileUrl(manifestPath),
                                     "--no-launch"};
    args.insert(args.end(), step.extra.begin(), step.extra.end());
    const ProcessResult r = testing::runUpdaterExeAt(box, step.program, args);
    if (step.error.empty()) {
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      installed = tree;
      installedDigest = digest;
      installedVersion = step.version;
      installedPlatform = step.platform.empty() ? "win64" : step.platform;
    } else {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.err, "\nОШИБКА: " + step.error + "\n");
      // Refused before a byte of the archive was fetched.
      EXPECT_EQ(r.out.find("Скачивание архива обновления..."), std::string::npos) << r.out;
    }
    // The files of the last release installed, the record naming it.
    modes_test::expectSameTree(modes_test::withoutSuffixes(testing::withoutReleaseRecord(testing::readTree(install)),
                                                           {".old"}),
                               installed);
    testing::expectReleaseRecord(install, installedVersion, installedDigest, installedPlatform);
  }
}

// A record of the installed release that is there but cannot be read as one
// stops a pinned updater before the lock, naming the file and the way out;
// it is read without following a link or opening anything but a file. An
// updater without a key reads none: it installs, replaces what it can with
// its own record, and leaves a folder that holds something as it is.
TEST_F(SignedManifestE2E, AnUnreadableRecordStopsOnlyAPinnedUpdaterAndBeforeTheLock) {
  testing::writeText(manifestPath, manifest());
  testing::writeText(manifestPath + ".sig", sign(signingData("key.pem"), manifest()));
  const std::string record = paths::join({install, ".kaldo-release"});
  // A newer release recorded elsewhere: followed, it would refuse 1.1 as a
  // downgrade rather than as an unreadable record.
  const std::string elsewhere = box.path({"elsewhere.json"});
  testing::writeText(elsewhere, R"({"version":"9.0","platform":"win64","sha256":"aa"})");
  const std::string folder = box.mkdir({"folder"});
  testing::writeText(paths::join({folder, "kept.txt"}), "kept");
#ifdef _WIN32
  const std::string isALink = " is a symbolic link or junction, not a file";
#else
  const std::string isALink = " is a symbolic link, not a file";
#endif
  const struct {
    const char* name;
    std::function<void()> make;
    std::string cause;  // after the record's path; ending in ": " only its start
    bool left;          // an updater without a key leaves it
  } cases[] = {
      {"truncated JSON", [&] { testing::writeText(record, R"({"version":"2.)"); }, ": ", false},
      {"a folder that holds a file", [&] { testing::makeTree(install, {{".kaldo-release/notes.txt", "mine"}}); },
       " is a folder, not a file", true},
      {"a link to a newer record elsewhere",
       testing::underWine() ? std::function<void()>() : [&] { testing::makeFileLink(elsewhere, record); }, isALink,
       false},
#ifndef _WIN32
      {"a FIFO", [&] { ASSERT_TRUE(testing::makeFifo(record)); }, " is a named pipe, a socket or a device, not a file",
       false},
#endif
      // Last: Wine cannot remove the install folder after it.
      {"a link to a folder", [&] { testing::makeFolderLink(folder, record); }, isALink, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wine shows a Unix link to a file as the file itself.
    if (c.make == nullptr) continue;
    ASSERT_TRUE(platform::removeTree(install));
    ASSERT_TRUE(platform::createDirectories(install));
    c.make();
    const testing::Tree before = testing::readTree(install);

    const ProcessResult pinned = runPinned(testing::fileUrl(manifestPath));
    EXPECT_EQ(pinned.status, 1) << pinned.out << pinned.err;
    const std::string start = "\nОШИБКА: запись об установленной версии не читается (" + record + c.cause;
    const std::string end =
        "): нельзя проверить, не старше ли версия 1.1 установленной, — установка отменена (удалите " + record +
        " или, если нужна именно эта версия, запустите программу с --allow-downgrade)\n";
    EXPECT_TRUE(pinned.err.starts_with(start) && pinned.err.ends_with(end)) << pinned.err;
    EXPECT_FALSE(testing::contains(testing::loggerMessages(pinned.out), "Acquiring updater mutex...")) << pinned.out;
    EXPECT_EQ(pinned.out.find("Скачивание архива обновления..."), std::string::npos) << pinned.out;
    EXPECT_EQ(testing::readTree(install), before);

    const ProcessResult unpinned = testing::runUpdaterExe(
        box, {"--install-dir", install, "--manifest-url", testing::fileUrl(manifestPath), "--no-launch"});
    ASSERT_EQ(unpinned.status, 0) << unpinned.out << unpinned.err;
    const testing::Tree installed = testing::readTree(install);
    // Wine cannot remove a Unix link to a folder as itself: it is left too.
    const bool wineLeavesTheLink = testing::underWine() && std::string_view(c.name) == "a link to a folder";
    if (c.left || wineLeavesTheLink) {
      EXPECT_TRUE(testing::contains(testing::loggerMessages(unpinned.out),
                                    "WARNING: could not record the installed release: " + record + " is a " +
                                        (c.left ? "folder" : "link") + ", not the record: it is left as it is"))
          << unpinned.out;
      testing::Tree expected = testing::releaseTree(testing::exampleRelease());
      if (c.left) {
        expected.insert(expected.end(), {{".kaldo-release/", ""}, {".kaldo-release/notes.txt", "mine"}});
      } else {
        expected.push_back({".kaldo-release", std::string(testing::kLinkEntry)});
      }
      modes_test::expectSameTree(installed, testing::sorted(expected));
    } else {
      modes_test::expectSameTree(testing::withoutReleaseRecord(installed),
                                 testing::releaseTree(testing::exampleRelease()));
      testing::expectReleaseRecord(install, "1.1", testing::sha256Hex(archive), "win64");
    }
    EXPECT_EQ(testing::readText(elsewhere), R"({"version":"9.0","platform":"win64","sha256":"aa"})");
    EXPECT_EQ(testing::readTree(folder), (testing::Tree{{"kept.txt", "kept"}}));
  }
}

// The updater of the product build pins no key unless the build setting
// gives one: the same signed release installs without its signature being
// looked at.
TEST_F(SignedManifestE2E, AnUpdaterWithoutAKeyReadsNoSignature) {
  testing::writeText(manifestPath, manifest());
  const ProcessResult r =
      testing::runUpdaterExe(box, {"--install-dir", install, "--manifest-url", servedManifest(), "--no-launch"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& request : testing::serverLog(token)) EXPECT_FALSE(request.path.ends_with(".sig")) << request.target;
}

}  // namespace
}  // namespace updater
