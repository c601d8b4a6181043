// Bootstrap runs of the built Updater.exe: a manifest and an archive from a
// local folder or from the test server, installed into a sandbox.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "platform/file.h"
#include "support/mode_fixture.h"
#include "support/release_support.h"
#include "support/test_server.h"

namespace updater {
namespace {

using modes_test::ReleaseFile;
using testing::ProcessResult;
using testing::Sandbox;
using testing::Tree;
using testing::exampleRelease;
using testing::fileUrl;
using testing::releaseTree;
using testing::sha256Hex;

// What the user reads on standard output: the lines that are not the
// logger's.
std::vector<std::string> consoleLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const auto& line : testing::splitLines(out)) {
    if (line.rfind("[Updater] ", 0) != 0) lines.push_back(line);
  }
  return lines;
}

const std::vector<std::string> kFirstInstallLines = {
    "Скачивание манифеста обновления...",
    "Доступна версия: 1.1",
    "Скачивание архива обновления...",
    "",
    "Проверка целостности архива (SHA-256)...",
    "Целостность подтверждена.",
    "Выполняется первая установка...",
    "Распаковка архива...",
    "Установка файлов...",
    "Установка завершена.",
};

class BootstrapE2E : public ::testing::Test {
 protected:
  Sandbox box;
  const std::string install = box.path({"install"});
  const std::string server = box.mkdir({"server"});
  const std::string archive = modes_test::releaseArchive(exampleRelease(), true);

  // The archive and its manifest in the local "server" folder; the manifest's URL.
  std::string publish(const std::string& manifestJson) {
    testing::writeText(paths::join({server, "KALDO-1.1.zip"}), archive);
    testing::writeText(paths::join({server, "latest.json"}), manifestJson);
    return fileUrl(paths::join({server, "latest.json"}));
  }
  std::string goodManifest() const {
    return fmt::format(R"({{"version":"1.1","download_url":"KALDO-1.1.zip","sha256":"{}","size_bytes":{}}})",
                       sha256Hex(archive), archive.size());
  }
  ProcessResult run(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    return testing::runUpdaterExe(box, args, env);
  }
  std::vector<std::string> leftInTemp() const {
    std::vector<std::string> left;
    for (const auto& name : testing::listDir(box.path({"temp"}))) {
      if (name.rfind("kaldo_bootstrap_", 0) == 0 || name.rfind("kaldo_update_", 0) == 0) left.push_back(name);
    }
    return left;
  }
  std::vector<std::string> backups() const {
    const std::string root = box.path({"appdata", "Kaldo", "updates", "backup"});
    return platform::pathExists(root) ? testing::listDir(root) : std::vector<std::string>{};
  }
};

TEST_F(BootstrapE2E, FirstInstallIntoAnEmptyFolderWithoutStart) {
  const std::string url = publish(goodManifest());
  const ProcessResult r = run({"--install-dir", install, "--manifest-url", url, "--no-launch"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> want = kFirstInstallLines;
  want.push_back("Готово. KALDO установлен (запуск пропущен: --no-launch).");
  EXPECT_EQ(consoleLines(r.out), want);
  modes_test::expectSameTree(testing::withoutReleaseRecord(testing::readTree(install)), releaseTree(exampleRelease()));
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(leftInTemp().empty()) << listText(leftInTemp());
  const auto messages = testing::loggerMessages(r.out);
  testing::expectInOrder(messages, {"Effective mode: bootstrap", "=== BOOTSTRAP MODE ===", "Install dir: " + install,
                                    "Channel: stable  Platform: win64  NoLaunch: true", "Fetching manifest: " + url,
                                    "SHA-256 verified: " + sha256Hex(archive), "Restart skipped (--no-launch)"});
  EXPECT_TRUE(testing::contains(testing::earlyNotes(testing::earlyLogOf(box)), "=== BOOTSTRAP COMPLETE ==="));
}

TEST_F(BootstrapE2E, UpdateOfAnInstallationWithBackupStartsTheApplication) {
  const Tree before = modes_test::oldInstallTree();
  testing::makeTree(install, before);
  const std::string url = publish(goodManifest());
  const std::string record = box.path({"app-record.txt"});
  // Blanks around the install folder count for nothing.
  const ProcessResult r = run({"--install-dir", "  " + install + " ", "--manifest-url", url, "--channel", "beta"},
                              testing::fakeAppEnv(record, std::chrono::seconds(30)));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto started = testing::waitForFakeAppRecords(record, 1);
  ASSERT_EQ(started.size(), 1u);
  testing::terminatePid(started[0].pid);
  EXPECT_EQ(paths::clean(started[0].cwd), paths::clean(install));

  const auto lines = consoleLines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Готово. KALDO установлен и запущен.");
  testing::expectInOrder(lines, {"В папке уже есть установка KALDO — обновление будет выполнено с резервной копией.",
                                 "Распаковка архива...", "Установка файлов...", "Установка завершена.",
                                 "Запуск KALDO..."});
  modes_test::expectSameTree(testing::withoutReleaseRecord(testing::readTree(install)), modes_test::treeAfterApply(before, exampleRelease()));
  ASSERT_EQ(backups().size(), 1u);
  modes_test::expectSameTree(testing::readTree(box.path({"appdata", "Kaldo", "updates", "backup", backups()[0]})),
                             modes_test::withoutServiceEntries(before));
  EXPECT_TRUE(testing::contains(testing::loggerMessages(r.out), "Channel: beta  Platform: win64  NoLaunch: false"));
  EXPECT_TRUE(leftInTemp().empty()) << listText(leftInTemp());
}

TEST_F(BootstrapE2E, FailuresAreShownAndWaitForEnter) {
  const std::string digest = sha256Hex(archive);
  const std::string other = sha256Hex("another archive");
  const struct {
    const char* name;
    std::string manifest;  // empty: none published
    std::string error;
  } cases[] = {
      {"digest mismatch",
       fmt::format(R"({{"version":"1.1","download_url":"KALDO-1.1.zip","sha256":"{}"}})", other),
       fmt::format("файл повреждён: SHA-256 не совпадает с манифестом (ожидалось {}, получено {}) — установка отменена",
                   other, digest)},
      {"no digest", R"({"version":"1.1","download_url":"KALDO-1.1.zip"})",
       "манифест не содержит sha256 — отказ от установки непроверенного пакета (это ожидаемо только для "
       "тестовых/dev-манифестов, не для production)"},
      {"archive missing", fmt::format(R"({{"version":"1.1","download_url":"gone.zip","sha256":"{}"}})", digest),
       "не удалось скачать архив обновления: скачивание не удалось после 3 попыток: opening local source " +
           paths::join({server, "gone.zip"}) + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = publish(c.manifest);
    const ProcessResult r = run({"--install-dir", install, "--manifest-url", url, "--no-launch"});
    EXPECT_EQ(r.status, 1);
    // The error, then the prompt, whose wait ends at once on an empty standard input.
    ASSERT_EQ(r.err.rfind("\nОШИБКА: " + c.error, 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
    EXPECT_TRUE(r.out.ends_with("\nНажмите Enter, чтобы закрыть это окно...\n")) << r.out;
    std::string shown = r.err.substr(std::string("\nОШИБКА: ").size());
    shown.pop_back();
    const auto messages = testing::loggerMessages(r.out);
    EXPECT_TRUE(testing::contains(messages, "FATAL (bootstrap): " + shown));
    EXPECT_TRUE(testing::contains(testing::earlyNotes(testing::earlyLogOf(box)), "BOOTSTRAP FATAL: " + shown));
    EXPECT_TRUE(testing::listDir(install).empty());
    EXPECT_TRUE(leftInTemp().empty()) << listText(leftInTemp());
  }
}

TEST_F(BootstrapE2E, OverHttpWithProgressOnTheConsoleAndInTheLog) {
  // Served by the test server: the manifest names the archive by its full URL.
  testing::writeText(paths::join({server, "KALDO-1.1.zip"}), archive);
  const std::string manifest = paths::join({server, "latest.json"});
  testing::writeText(manifest, fmt::format(R"({{"version":"1.1","download_url":"{}","sha256":"{}"}})",
                                           testing::fsUrl(paths::join({server, "KALDO-1.1.zip"})), sha256Hex(archive)));
  const std::string url = testing::fsUrl(manifest);
  const std::string log = box.path({"run.log"});
  const ProcessResult r = run({"--install-dir", install, "--manifest-url", url, "--no-launch", "--log", log});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  modes_test::expectSameTree(testing::withoutReleaseRecord(testing::readTree(install)), releaseTree(exampleRelease()));

  // The progress line is rewritten in place after each read and ends at
  // 100 %. The logger's lines share standard output, so a progress log line
  // continues the console's line; the first follows the log line of the
  // download's route.
  const std::string total = fmt::format("{:.1f}", static_cast<double>(archive.size()) / 1048576.0);
  const std::string announced = "Скачивание архива обновления...\n";
  const auto logLine = r.out.find(announced);
  ASSERT_NE(logLine, std::string::npos) << r.out;
  const auto logLineEnd = r.out.find('\n', logLine + announced.size());
  ASSERT_NE(logLineEnd, std::string::npos) << r.out;
  const std::string route =
      "  Proxy for " + testing::fsUrl(paths::join({server, "KALDO-1.1.zip"})) + ": direct (loopback host)";
  EXPECT_TRUE(r.out.substr(0, logLineEnd).ends_with(route)) << r.out;
  EXPECT_EQ(r.out.compare(logLineEnd + 1, std::string("\rСкачивание архива: ").size(), "\rСкачивание архива: "), 0)
      << r.out;
  EXPECT_NE(r.out.find("\rСкачивание архива: 100% (" + total + "/" + total + " MB)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Скачивание: "), std::string::npos);
  // The log takes one line per new tens of the percentage, the last at 100 %.
  const auto logged = testing::linesStartingWith(testing::loggerMessages(testing::readText(log)),
                                                 "  Download progress: ");
  ASSERT_FALSE(logged.empty());
  EXPECT_LE(logged.size(), 10u);
  EXPECT_EQ(logged.back(), fmt::format("  Download progress: 100% ({0}/{0} bytes)", archive.size()));
  EXPECT_TRUE(leftInTemp().empty()) << listText(leftInTemp());
}

// A server that sends the archive and then goes on without end is left at
// the manifest's size_bytes, within its one request: the progress never
// passes 100 %, nothing stays in the temporary folder, and the folder, empty
// or installed, stays as it was.
TEST_F(BootstrapE2E, AnEndlessArchiveIsRefusedAtItsSizeAndNothingIsInstalled) {
  const std::string zip = paths::join({server, "KALDO-1.1.zip"});
  testing::writeText(zip, archive);
  const struct {
    const char* name;
    Tree before;
  } cases[] = {
      {"a first installation", {}},
      {"an update", modes_test::oldInstallTree()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::removeTree(install);
    testing::makeTree(install, c.before);
    const std::string token = testing::uniqueToken();
    const std::string manifest = paths::join({server, "latest.json"});
    testing::writeText(manifest, fmt::format(R"({{"version":"1.1","download_url":"{}?endless=1&t={}",)"
                                             R"("sha256":"{}","size_bytes":{}}})",
                                             testing::fsUrl(zip), token, sha256Hex(archive), archive.size()));
    const ProcessResult r = run({"--install-dir", install, "--manifest-url", fileUrl(manifest), "--no-launch"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(fmt::format("\nОШИБКА: не удалось скачать архив обновления: сервер прислал больше {} байт, "
                                      "указанных в манифесте (size_bytes), — скачивание прервано\n",
                                      archive.size()),
                          0),
              0u)
        << r.err;
    EXPECT_EQ(testing::serverLog(token).size(), 1u) << "a refused answer is not asked for again";
    const std::string shown = "\rСкачивание архива: ";
    for (auto at = r.out.find(shown); at != std::string::npos; at = r.out.find(shown, at + 1)) {
      EXPECT_LE(std::stoi(r.out.substr(at + shown.size(), 3)), 100) << r.out.substr(at, 60);
    }
    modes_test::expectSameTree(testing::readTree(install), c.before);
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(leftInTemp().empty()) << listText(leftInTemp());
  }
}

// A user name and password in the URLs (a private update server) reach no
// log line, no console line and no error text; "***" stands for the password.
TEST_F(BootstrapE2E, PasswordsInUrlsAreShownNowhere) {
  const std::string zip = paths::join({server, "KALDO-1.1.zip"});
  testing::writeText(zip, archive);
  const auto withPassword = [](const std::string& url) {
    const std::string scheme = "http://";
    return scheme + "vendor:s3cret-Pa55@" + url.substr(scheme.size());
  };
  const std::string manifest = paths::join({server, "latest.json"});
  testing::writeText(manifest, fmt::format(R"({{"version":"1.1","download_url":"{}","sha256":"{}"}})",
                                           withPassword(testing::fsUrl(zip)), sha256Hex(archive)));
  // A host that is not the loopback goes through the proxy of HTTP_PROXY,
  // which takes every name for 127.0.0.1.
  const std::string viaProxy =
      "http://vendor:s3cret-Pa55@updates.example.invalid:" + testing::testServer().httpPort + "/status/404";
  const std::string proxy = "http://proxyuser:s3cret-proxy@" + testing::testServer().proxy.substr(7);
  const struct {
    const char* name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
  } cases[] = {
      {"installed", withPassword(testing::fsUrl(manifest)), {}, 0},
      {"refused", withPassword(testing::testServer().http + "/status/404"), {}, 1},
      {"refused through a proxy", viaProxy, {{"HTTP_PROXY", proxy}, {"http_proxy", proxy}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = box.path({"run.log"});
    const ProcessResult r =
        run({"--install-dir", install, "--manifest-url", c.url, "--no-launch", "--log", log}, c.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& text : {r.out, r.err, testing::readText(log), testing::earlyLogOf(box)}) {
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
      EXPECT_EQ(text.find("proxyuser"), std::string::npos) << text;
    }
    EXPECT_NE(r.out.find("Fetching manifest: http://vendor:***@"), std::string::npos) << r.out;
    if (c.status == 0) {
      EXPECT_NE(r.out.find("Resolved download URL: http://vendor:***@127.0.0.1:"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.err.find("вернул ошибку 404 Not Found для http://vendor:***@"), std::string::npos) << r.err;
    }
  }
}

TEST_F(BootstrapE2E, CredentialsOfTheProxyUrlGoToTheProxyAndNowhereElse) {
  const std::string token = testing::uniqueToken();
  const testing::ProxiedRelease release = testing::publishBehindProxyName(server, archive, token);
  const std::string withCredentials = testing::proxyAuthWithCredentials();
  const std::string header = "Basic a2FsZG86cGE6c3NAd29yZA==";  // kaldo:pa:ss@word
  const struct {
    const char* name;
    std::string manifestUrl;
    std::string proxy;
    int status;
    std::size_t proxyRequests;
  } cases[] = {
      // The manifest from the disk, the archive refused by the proxy three times.
      {"without credentials", fileUrl(release.manifestPath), testing::testServer().proxyAuth, 1, 3},
      {"with credentials", release.manifestUrl, withCredentials, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = box.path({std::string(c.name) + ".log"});
    const std::size_t before = testing::serverLog(token).size();
    const ProcessResult r =
        run({"--install-dir", install, "--manifest-url", c.manifestUrl, "--no-launch", "--log", log},
            {{"HTTP_PROXY", c.proxy}, {"http_proxy", c.proxy}});
    ASSERT_EQ(r.status, c.status) << r.out << r.err;
    auto requests = testing::serverLog(token);
    ASSERT_EQ(requests.size(), before + c.proxyRequests);
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    for (const auto& request : requests) {
      EXPECT_EQ(request.listener, "proxy_auth") << request.target;
      if (c.status == 0) {
        EXPECT_EQ(request.status, std::nullopt) << request.target;
        EXPECT_EQ(request.header("Proxy-Authorization"), std::vector<std::string>{header}) << request.target;
      } else {
        EXPECT_EQ(request.status, std::optional<int>(407)) << request.target;
        EXPECT_TRUE(request.header("Proxy-Authorization").empty()) << request.target;
      }
    }
    if (c.status == 0) {
      modes_test::expectSameTree(testing::withoutReleaseRecord(testing::readTree(install)), releaseTree(exampleRelease()));
    } else {
      EXPECT_NE(r.err.find("скачивание не удалось после 3 попыток: http status 407 Proxy Authentication Required"),
                std::string::npos)
          << r.err;
    }
    EXPECT_NE(
        r.out.find("  Proxy for " + release.archiveUrl + ": " + testing::testServer().proxyAuth + " (environment)"),
        std::string::npos)
        << r.out;
    for (const std::string& text : {r.out, r.err, testing::readText(log), testing::earlyLogOf(box)}) {
      for (const char* secret : {"pa:ss@word", "pa%3Ass%40word", "a2FsZG86cGE6c3NAd29yZA"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
      }
    }
  }
}

TEST_F(BootstrapE2E, WithoutInstallDirTheUpdatersFolderIsUsedInPlace) {
  // A copy of the updater in a folder of its own, whose updater.json names
  // the manifest: no option at all but --no-launch.
  const std::string dir = box.mkdir({"portable"});
  const std::string copy = paths::join({dir, "Updater.exe"});
  ASSERT_TRUE(platform::writeFile(copy, testing::readText(testing::updaterExePath())));
  ASSERT_TRUE(platform::makeExecutable(copy));
  testing::writeText(paths::join({dir, "updater.json"}),
                     R"({"manifest_url": ")" + fileUrl(paths::join({dir, "none.json"})) + R"("})");
  const ProcessResult r = testing::runUpdaterExeAt(box, copy, {"--no-launch"});
  EXPECT_EQ(r.status, 1);
  // No --install-dir: the updater's own folder is the install folder.
  EXPECT_TRUE(testing::contains(testing::loggerMessages(r.out), "Install dir: " + dir));
  EXPECT_EQ(r.err.rfind("\nОШИБКА: локальный манифест не найден (" + paths::join({dir, "none.json"}) + "): ", 0), 0u)
      << r.err;
  // Bootstrap mode never moves itself out of the install folder.
  for (const auto& note : testing::earlyNotes(testing::earlyLogOf(box))) {
    EXPECT_EQ(note.find("SELF-COPY"), std::string::npos) << note;
  }
}

}  // namespace
}  // namespace updater
