// Bootstrap mode in the test process, from the manifest to the installed
// files: local manifests and archives, or a scripted download client. These
// take the machine-wide lock and end every KALDO.exe, like the real runs.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "bootstrap/bootstrap.h"
#include "bootstrap/console.h"
#include "bootstrap/install.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/long_path.h"
#include "support/fake_clock.h"
#include "support/fake_http_client.h"
#include "support/faulty_file_system.h"
#include "support/mode_fixture.h"
#include "support/recording_logger.h"
#include "support/release_support.h"
#include "support/scoped_env.h"

namespace updater {
namespace {

using modes_test::ReleaseFile;
using testing::FakeClock;
using testing::FakeHttpClient;
using testing::FakeResponse;
using testing::RecordingLogger;
using testing::Sandbox;
using testing::ScopedEnv;
using testing::Tree;
using testing::exampleRelease;
using testing::fileUrl;
using testing::releaseTree;
using testing::sha256Hex;

// Fixture for whole runs of bootstrap mode. publish() puts a manifest and archive in the server
// folder, run() takes the manifest's URL through to the install folder, and the helpers below read
// what was left: log lines, console text, backups and temporary files. Members are initialised in
// the order they are declared, so box must stay first, and temp and appdata must stay ahead of
// env, which takes their values.
class BootstrapFlow : public ::testing::Test {
 protected:
  Sandbox box;
  const std::string temp = box.mkdir({"temp"});
  const std::string appdata = box.mkdir({"appdata"});
  const std::string server = box.mkdir({"server"});
  // A path only, unlike the folders above: nothing is made there. A first installation therefore
  // starts with no folder at all, and a test that wants an installation to update makes the tree
  // itself before run().
  const std::string install = box.path({"install"});
  // TMPDIR is the name Unix programs read, TEMP and TMP the Windows ones. Pointing them and
  // APPDATA into the sandbox is what lets leftInTemp() and backups() be compared exactly: those
  // folders hold nothing but what this test's runs wrote.
  ScopedEnv env{{{"TMPDIR", temp}, {"TEMP", temp}, {"TMP", temp}, {"APPDATA", appdata}}};
  RecordingLogger log;
  std::optional<ConsoleCapture> console{std::in_place};

  // Publishes the archive beside a manifest and returns the manifest's URL.
  std::string publish(const std::string& archive, const std::string& manifestJson) {
    // Both file names are fixed, so a second call overwrites the first pair. The tests that loop
    // over cases rely on this to publish anew for each pass. The archive stands beside the
    // manifest because a relative download_url is resolved against the manifest's own folder.
    testing::writeText(paths::join({server, "KALDO-1.1.zip"}), archive);
    const std::string manifest = paths::join({server, "latest.json"});
    testing::writeText(manifest, manifestJson);
    return fileUrl(manifest);
  }
  // The digest goes into the JSON as it is, so a caller that wants a control character must pass
  // its JSON escape. The size is the archive's real one even when the digest is wrong, which
  // leaves the digest as the sole reason for a refusal.
  std::string manifestFor(const std::string& archive, const std::string& digest) {
    return fmt::format(R"({{"version":"1.1","download_url":"KALDO-1.1.zip","sha256":"{}","size_bytes":{}}})", digest,
                       archive.size());
  }
  // By default the run does not start the installed program. A test that passes false for noLaunch
  // has a real process to wait for and end.
  Status run(const std::string& manifestUrl, bool noLaunch = true, const BootstrapIo& io = {}) {
    return runBootstrap({install, manifestUrl, "stable", "win64", noLaunch}, log, io);
  }
  // What the run left in the temporary folder.
  std::vector<std::string> leftInTemp() const { return testing::listDir(temp); }
  // A run that made no backup may leave no root folder either, so a missing root counts as an
  // empty list. A marker file left beside a backup would be listed too, and so would raise the
  // count that tests compare with 1.
  std::vector<std::string> backups() const {
    const std::string root = paths::join({appdata, "Kaldo", "updates", "backup"});
    return platform::pathExists(root) ? testing::listDir(root) : std::vector<std::string>{};
  }
  // Compares whole lines. For a line whose end varies, such as one with a path or process id, the
  // tests use linesStartingWith instead.
  bool logged(std::string_view line) const {
    return std::find(log.messages.begin(), log.messages.end(), line) != log.messages.end();
  }
};

TEST_F(BootstrapFlow, FirstInstallIntoANewFolder) {
  const std::string archive = modes_test::releaseArchive(exampleRelease(), true);
  const std::string digest = sha256Hex(archive);
  // The manifest's digest in capitals with blanks still matches.
  const std::string url = publish(archive, manifestFor(archive, " " + asciiUpper(digest) + "\\t"));

  auto done = run(url);
  ASSERT_TRUE(done) << done.error().message();
  modes_test::expectSameTree(testing::withoutReleaseRecord(testing::readTree(install)),
                             releaseTree(exampleRelease()));
  testing::expectReleaseRecord(install, "1.1", digest);
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(leftInTemp().empty()) << listText(leftInTemp());

  // The blank line after the download line is the line feed that ends the progress line. Nothing
  // was drawn on it in this run, so it shows as an empty line; the test with a scripted client
  // shows the same line feed after a percentage.
  EXPECT_EQ(console->text(),
            "Скачивание манифеста обновления...\n"
            "Доступна версия: 1.1\n"
            "Скачивание архива обновления...\n"
            "\n"
            "Проверка целостности архива (SHA-256)...\n"
            "Целостность подтверждена.\n"
            "Выполняется первая установка...\n"
            "Распаковка архива...\n"
            "Установка файлов...\n"
            "Установка завершена.\n");
  // The first six lines are compared exactly, in order. The digest appears here in lower case and
  // without its blanks although the manifest had it otherwise, so it is normalised before it is
  // logged and not just when it is compared.
  const std::vector<std::string> head(log.messages.begin(), log.messages.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "=== BOOTSTRAP MODE ===",
                      "Install dir: " + install,
                      "Channel: stable  Platform: win64  NoLaunch: true",
                      "Fetching manifest: " + url,
                      fmt::format("Manifest OK: version=1.1 sha256={}… size={}", digest.substr(0, 12), archive.size()),
                      "Resolved download URL: " + fileUrl(paths::join({server, "KALDO-1.1.zip"})),
                  }));
  // Other lines may stand between these; only their order counts. The digest is checked before the
  // lock is taken, and whether KALDO.exe exists is decided after it, so that another updater
  // cannot change the answer between the check and its use.
  testing::expectInOrder(log.messages, {"SHA-256 verified: " + digest, "Acquiring updater mutex...",
                                        "Install dir has no KALDO.exe — clean bootstrap install",
                                        "=== EXTRACTION PHASE ===",
                                        "=== APPLICATION PHASE ===", "Update applied successfully",
                                        "Restart skipped (--no-launch)"});
  EXPECT_FALSE(logged("=== BACKUP PHASE ==="));
  // The download went into a "kaldo_bootstrap_" folder of the temporary folder, now gone.
  const auto complete = testing::linesStartingWith(log.messages, "Download complete: ");
  ASSERT_EQ(complete.size(), 1u);
  // The rest of the folder's name after this prefix is not known to the test, so the start and the
  // end of the path are checked apart.
  EXPECT_EQ(complete[0].find("Download complete: " + paths::join({temp, "kaldo_bootstrap_"})), 0u) << complete[0];
  EXPECT_TRUE(complete[0].ends_with(std::string(1, paths::kSeparator) + "KALDO-1.1.zip")) << complete[0];
}

TEST_F(BootstrapFlow, UpdateOfAnInstallationWithBackupAndStart) {
  const Tree before = modes_test::oldInstallTree();
  testing::makeTree(install, before);
  const std::string archive = modes_test::releaseArchive(exampleRelease());
  const std::string url = publish(archive, manifestFor(archive, sha256Hex(archive)));
  // The started program writes its process id, folder and arguments here. The file lies outside
  // the install and temporary folders, so it does not show up in the comparisons of either.
  const std::string record = box.path({"app-record.txt"});
  ScopedEnv appEnv(testing::fakeAppEnv(record, std::chrono::seconds(30)));

  auto done = run(url, false);
  ASSERT_TRUE(done) << done.error().message();
  // The release record is taken out before comparing because the installer writes it itself: it
  // belongs neither to the old tree nor to the release.
  modes_test::expectSameTree(testing::withoutReleaseRecord(testing::readTree(install)),
                             modes_test::treeAfterApply(before, exampleRelease()));
  ASSERT_EQ(backups().size(), 1u);
  const std::string backup = paths::join({appdata, "Kaldo", "updates", "backup", backups()[0]});
  // The backup must equal the tree from before the update, less the service entries, which are not
  // backed up. Comparing with the updated tree would miss a backup taken too late.
  modes_test::expectSameTree(testing::readTree(backup), modes_test::withoutServiceEntries(before));
  // The marker stands beside the backup while it is being made. Its absence is what says that the
  // backup is complete, so a successful run must have removed it.
  EXPECT_FALSE(platform::pathExists(backup + ".incomplete"));
  EXPECT_TRUE(leftInTemp().empty()) << listText(leftInTemp());

  auto started = testing::waitForFakeAppRecords(record, 1);
  ASSERT_EQ(started.size(), 1u);
  // Both paths are cleaned first, since the process may report the same folder in another
  // spelling.
  EXPECT_EQ(paths::clean(started[0].cwd), paths::clean(install));
  EXPECT_TRUE(started[0].args.empty());
  // The program would otherwise outlive the test, and on Windows a running executable cannot be
  // deleted, so the sandbox could not be cleared away.
  testing::terminatePid(started[0].pid);

  EXPECT_NE(console->text().find("В папке уже есть установка KALDO — обновление будет выполнено с резервной копией.\n"
                                 "Распаковка архива...\nУстановка файлов...\nУстановка завершена.\nЗапуск KALDO...\n"),
            std::string::npos)
      << console->text();
  testing::expectInOrder(
      log.messages,
      {"Acquiring updater mutex...",
       "Existing KALDO.exe found in install-dir — using safe update path (backup + rollback-on-failure)",
       "=== BACKUP PHASE ===", "=== EXTRACTION PHASE ===", "=== APPLICATION PHASE ===",
       "Update applied successfully"});
  // The process id is known only from the program's own record, so the expected line is built from
  // that. This ties the id in the log to the process that really started.
  const auto startedLine = testing::linesStartingWith(log.messages, "Started ");
  ASSERT_EQ(startedLine.size(), 1u);
  EXPECT_EQ(startedLine[0], fmt::format("Started {} (PID: {})", paths::join({install, "KALDO.exe"}), started[0].pid));
}

TEST_F(BootstrapFlow, DigestsThatDoNotMatchInstallNothing) {
  const std::string archive = modes_test::releaseArchive(exampleRelease());
  const std::string digest = sha256Hex(archive);
  // A SHA-256 digest has 64 hex digits. The second case gives the first 63 of the right ones and
  // the third the first 5, so a comparison that stopped at the shorter text would accept both.
  // Five is also fewer than the 12 digits that the log line shows.
  const struct {
    const char* name;
    std::string manifestDigest;
  } cases[] = {
      {"another file's digest", sha256Hex("something else")},
      {"one character short", digest.substr(0, 63)},
      {"five characters", digest.substr(0, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture. Without this, a line logged in an earlier pass could satisfy
    // the check for "Manifest OK" in a later one.
    log.messages.clear();
    const std::string url = publish(archive, manifestFor(archive, c.manifestDigest));
    auto done = run(url);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(),
              fmt::format("файл повреждён: SHA-256 не совпадает с манифестом (ожидалось {}, получено {}) — установка "
                          "отменена",
                          c.manifestDigest, digest));
    // The folder exists but is empty: it is made before the manifest is read, and the mismatch
    // stops the run before anything is unpacked into it.
    EXPECT_TRUE(testing::listDir(install).empty());
    EXPECT_TRUE(leftInTemp().empty()) << listText(leftInTemp());
    // For the five-character digest substr(0, 12) gives just those five, and the "…" still
    // follows.
    EXPECT_TRUE(logged(fmt::format("Manifest OK: version=1.1 sha256={}… size={}", c.manifestDigest.substr(0, 12),
                                   archive.size())));
    // A refused archive ends the run before the lock, so it neither waits for another updater nor
    // gets as far as ending a running KALDO.exe.
    EXPECT_FALSE(logged("Acquiring updater mutex..."));
  }
}

TEST_F(BootstrapFlow, AManifestWithoutDigestIsRefusedBeforeAnyDownload) {
  const std::string archive = modes_test::releaseArchive(exampleRelease());
  // The digest is two blanks, not missing: it is trimmed first and then counts as none, which is
  // why the log line below shows nothing between "sha256=" and "…". The size_bytes left out here
  // is logged as 0.
  const std::string url = publish(archive, R"({"version":"1.1","download_url":"KALDO-1.1.zip","sha256":"  "})");
  auto done = run(url);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "манифест не содержит sha256 — отказ от установки непроверенного пакета (это ожидаемо только для "
            "тестовых/dev-манифестов, не для production)");
  // The line that announces the archive's download is absent, although the archive was published
  // and could have been fetched.
  EXPECT_EQ(console->text(), "Скачивание манифеста обновления...\nДоступна версия: 1.1\n");
  EXPECT_TRUE(logged("Manifest OK: version=1.1 sha256=… size=0"));
  EXPECT_TRUE(leftInTemp().empty());
}

TEST_F(BootstrapFlow, AnInstallFolderThatCannotBeMadeStopsBeforeTheManifest) {
  testing::writeText(install, "a file where the folder should be");
  // The manifest's URL leads nowhere on purpose: had the run gone on to read it, the error would
  // be about the manifest and not about the folder.
  auto done = run("file:///nowhere/latest.json");
  ASSERT_FALSE(done);
  const std::string prefix = "не удалось создать папку установки " + install + ": ";
  // rfind with position 0 can match only at the start, so a result of 0 means "starts with". The
  // cause after the prefix comes from the system and differs by platform, so it is left open here
  // and in similar checks below.
  EXPECT_EQ(done.error().message().rfind(prefix, 0), 0u) << done.error().message();
  EXPECT_EQ(console->text(), "");
  // A run that goes further logs "Fetching manifest: " as its fourth line, as the first test's
  // list shows, so a count of three means that it stopped before that.
  EXPECT_EQ(log.messages.size(), 3u);
}

TEST_F(BootstrapFlow, AManifestErrorComesBackUnchanged) {
  auto done = run(fileUrl(box.path({"missing.json"})));
  ASSERT_FALSE(done);
  // The text starts with the manifest reader's own words: bootstrap mode puts nothing in front of
  // them.
  EXPECT_EQ(done.error().message().rfind("локальный манифест не найден (" + box.path({"missing.json"}) + "): ", 0),
            0u)
      << done.error().message();
  EXPECT_TRUE(platform::pathExists(install));  // made before the manifest was read
}

TEST_F(BootstrapFlow, AFolderNamedKaldoExeCountsAsAnInstallation) {
  // A name that ends in "/" is a folder, with empty content. What counts as an installation is
  // that something named KALDO.exe exists, whatever its kind, so the path with a backup is taken
  // even here.
  const Tree before = testing::sorted({{"KALDO.exe/", ""}, {"KALDO.exe/inner.txt", "x"}, {"keep.txt", "kept"}});
  testing::makeTree(install, before);
  const std::string archive = modes_test::releaseArchive(exampleRelease());
  auto done = run(publish(archive, manifestFor(archive, sha256Hex(archive))));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(
      logged("Existing KALDO.exe found in install-dir — using safe update path (backup + rollback-on-failure)"));
  ASSERT_EQ(backups().size(), 1u);
  modes_test::expectSameTree(
      testing::readTree(paths::join({appdata, "Kaldo", "updates", "backup", backups()[0]})), before);
  // The folder was moved aside like any replaced file.
  EXPECT_EQ(testing::readText(paths::join({install, "KALDO.exe.old", "inner.txt"})), "x");
}

TEST_F(BootstrapFlow, ACopyThatFailsIsRolledBackFromTheBackup) {
  // The release needs a folder where the installation has a file.
  Tree before = modes_test::oldInstallTree();
  before.emplace_back("notes", "a file");
  before = testing::sorted(before);
  testing::makeTree(install, before);
  std::vector<ReleaseFile> release = exampleRelease();
  // To copy this file the installer needs a folder named notes, but the installation has a file of
  // that name. The copy therefore fails after the backup was made, which is the state that the
  // rollback needs.
  release.push_back({"notes/x.txt", "cannot be"});
  const std::string archive = modes_test::releaseArchive(release);
  auto done = run(publish(archive, manifestFor(archive, sha256Hex(archive))));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message().rfind("установка не удалась, изменения откачены из резервной копии: ", 0), 0u)
      << done.error().message();
  const auto rolling = testing::linesStartingWith(log.messages, "ERROR: apply failed (");
  ASSERT_EQ(rolling.size(), 1u);
  EXPECT_TRUE(rolling[0].ends_with(") — rolling back from backup")) << rolling[0];
  // The rollback may leave files that were moved aside under ".old", so these are set apart. The
  // release record is not: one left behind by the failed update would show up as an extra entry
  // and fail the comparison.
  modes_test::expectSameTree(modes_test::withoutSuffixes(testing::readTree(install), {".old"}), before);
  // The backup is kept after it has been used for the rollback.
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_TRUE(leftInTemp().empty()) << listText(leftInTemp());
}

TEST_F(BootstrapFlow, DownloadProgressAndRetriesThroughTheClient) {
  const std::string archive = modes_test::releaseArchive(exampleRelease());
  const std::string manifestJson =
      fmt::format(R"({{"version":"1.1","download_url":"https://u.example.com/dl/KALDO-1.1.zip?sig=a/b","sha256":"{}"}})",
                  sha256Hex(archive));
  // publish() also writes the archive to the server folder, but this manifest's URL is absolute,
  // so the bytes come from the scripted client. The slash inside the query checks that the local
  // file name is taken from the URL's path: the text after the last slash of the whole URL would
  // be "b".
  const std::string url = publish(archive, manifestJson);
  FakeHttpClient client;
  FakeClock clock;
  FakeResponse cut;
  // Half of what this answer announced, then the connection is gone.
  cut.contentLength = static_cast<std::int64_t>(archive.size() / 2 * 2);
  // The announced length is rounded down to an even number so that this piece is exactly half of
  // it. For an archive of 1001 bytes, 1000 are announced and 500 sent, which gives 50%; 500 of
  // 1001 would be just under that.
  cut.pieces = {archive.substr(0, archive.size() / 2)};
  cut.bodyError = Error("unexpected EOF");
  client.push(cut);
  FakeResponse whole;
  whole.contentLength = static_cast<std::int64_t>(archive.size());
  // A quarter plus one byte makes four pieces whatever the remainder. For 1003 bytes, pieces of
  // 250 would need a fifth for the last 3; pieces of 251 give 251, 251, 251 and 250.
  for (std::size_t at = 0; at < archive.size(); at += archive.size() / 4 + 1) {
    whole.pieces.push_back(archive.substr(at, archive.size() / 4 + 1));
  }
  client.push(whole);

  BootstrapIo io;
  io.download = {&client, &clock};
  auto done = run(url, true, io);
  ASSERT_TRUE(done) << done.error().message();
  // Both attempts ask for the same URL with its query intact, as a signed link needs.
  EXPECT_EQ(client.requests(), std::vector<std::string>(2, "https://u.example.com/dl/KALDO-1.1.zip?sig=a/b"));
  const auto progress = testing::linesStartingWith(log.messages, "  Download progress: ");
  // One line from the attempt that was cut and four from the whole answer. The second line falls
  // back to 25%, since the retry starts from the first byte and does not go on from the half
  // already received.
  ASSERT_EQ(progress.size(), 5u) << listText(progress);
  EXPECT_EQ(progress[0].rfind("  Download progress: 50% (", 0), 0u) << progress[0];
  EXPECT_EQ(progress[1].rfind("  Download progress: 25% (", 0), 0u) << progress[1];
  EXPECT_EQ(progress[4], fmt::format("  Download progress: 100% ({0}/{0} bytes)", archive.size()));
  testing::expectInOrder(log.messages,
                         {"  Скачивание не удалось (попытка 1/3): reading response body: unexpected EOF — повтор через 1s",
                          "  Download progress: 100% (" + std::to_string(archive.size()) + "/" +
                              std::to_string(archive.size()) + " bytes)"});
  const auto complete = testing::linesStartingWith(log.messages, "Download complete: ");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_TRUE(complete[0].ends_with(std::string(1, paths::kSeparator) + "KALDO-1.1.zip")) << complete[0];
  // The progress line is rewritten in place and ended by one line feed.
  const std::string& text = console->text();
  EXPECT_NE(text.find("Скачивание архива обновления...\n\rСкачивание архива:  50% ("), std::string::npos) << text;
  EXPECT_NE(text.find("\rСкачивание архива: 100% ("), std::string::npos) << text;
  EXPECT_NE(text.find(" MB)\nПроверка целостности архива (SHA-256)...\n"), std::string::npos) << text;
}

TEST_F(BootstrapFlow, AFailedDownloadLeavesNoDownloadFolder) {
  // The digest is no valid one, but it does not matter: the download fails before there is a file
  // to check.
  const std::string url = publish("", R"({"version":"1.1","download_url":"https://u.example.com/a.zip","sha256":"ab"})");
  FakeHttpClient client;
  FakeClock clock;
  // Three answers, as many as the attempts that the retry line counts ("1/3"), so the script does
  // not run out if each attempt is used.
  for (int i = 0; i < 3; ++i) {
    FakeResponse missing;
    missing.status = 404;
    client.push(missing);
  }
  BootstrapIo io;
  io.download = {&client, &clock};
  auto done = run(url, true, io);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "не удалось скачать архив обновления: бакет вернул 404 Not Found — архив по указанному пути отсутствует: "
            "http status 404 Not Found");
  EXPECT_TRUE(leftInTemp().empty()) << listText(leftInTemp());
  // A failed download ends its progress line too, so what is printed next starts on a line of its
  // own.
  EXPECT_NE(console->text().find("Скачивание архива обновления...\n\n"), std::string::npos);
}

// Keeps the lines, notes where the run downloaded the archive, and runs an
// action once the digest has been found right, before anything else.
class VerifiedHook : public RecordingLogger {
 public:
  explicit VerifiedHook(std::function<void(const std::string& archive)> action) : action_(std::move(action)) {}
  // The run waits in this call, so the action happens exactly between the digest's check and the
  // next step. The archive's path comes from the earlier "Download complete: " line. std::exchange
  // takes the action out before calling it, so it runs once even if the line is logged again.
  void log(std::string_view file, int line, std::string_view message) override {
    RecordingLogger::log(file, line, message);
    constexpr std::string_view kDownloaded = "Download complete: ";
    if (message.starts_with(kDownloaded)) archive = message.substr(kDownloaded.size());
    if (message.starts_with("SHA-256 verified: ") && action_) std::exchange(action_, nullptr)(archive);
  }
  std::string archive;

 private:
  std::function<void(const std::string& archive)> action_;
};

// Whatever is put under the archive's name after its digest was checked, the
// files installed are the verified ones: the extraction reads the file the
// digest read. On Windows nobody can even put it there.
TEST_F(BootstrapFlow, WhatIsExtractedIsTheArchiveWhoseDigestWasChecked) {
  // The other release differs in two ways, a changed file and an added one, so the comparison of
  // trees would show whether an existing file or the list of files came from the wrong archive.
  const std::vector<ReleaseFile> verified = exampleRelease();
  const std::string archive = modes_test::releaseArchive(verified);
  const std::string digest = sha256Hex(archive);
  std::vector<ReleaseFile> other = verified;
  other[0].content = testing::fakeAppImage(modes_test::kMiB + 100, "swapped in");
  other.push_back({"planted.txt", "not in the verified release"});
  const std::string swappedIn = modes_test::releaseArchive(other);
  auto& real = platform::systemFileSystem();
  const struct {
    const char* name;
    std::function<Status(const std::string& archive)> swap;
  } cases[] = {
      {"another archive renamed over it",
       [&](const std::string& path) -> Status {
         // The new archive is written in full under a name in the same folder and then renamed, so
         // the old name passes to it in one step. On Linux a file already open goes on reading the
         // old content.
         const std::string beside = path + ".swap";
         if (auto written = platform::writeFile(beside, swappedIn); !written) return written;
         return real.rename(longPath(beside), longPath(path));
       }},
      {"removed and written anew",
       [&](const std::string& path) -> Status {
         // Unlike the rename, this leaves a moment with no file under the name, and then a new
         // file there that has no connection with the one held open.
         if (auto removed = real.remove(longPath(path)); !removed) return removed;
         return platform::writeFile(path, swappedIn);
       }},
#ifdef _WIN32
      // Linux stops no writer to the open file itself: only the name is
      // guarded there.
      {"written over in place", [&](const std::string& path) { return platform::writeFile(path, swappedIn); }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must be a first installation; files left by the case before could hide a missing
    // one. On the first pass there is no folder yet, and removing nothing counts as success.
    ASSERT_TRUE(platform::removeTree(install));
    // Empty until the action has run, so the check below can tell a swap that failed from one that
    // was never tried.
    std::optional<Status> swapped;
    VerifiedHook hooked([&](const std::string& path) { swapped = c.swap(path); });
    // No failure is set: it serves to count how the run opens the archive. The swaps go through
    // the real file system instead, so they do not add to those counts.
    testing::FaultyFileSystem fs;
    FakeClock clock;
    const std::string url = publish(archive, manifestFor(archive, digest));

    // Called directly and not through run(), which would pass the fixture's log and so never
    // trigger the action.
    auto done = runBootstrap({install, url, "stable", "win64", true}, hooked, BootstrapIo{{}, {}, {fs, clock}, {}, {}});

    ASSERT_TRUE(swapped) << "the digest was never reported right";
    ASSERT_TRUE(done) << done.error().message();
    modes_test::expectSameTree(testing::withoutReleaseRecord(testing::readTree(install)), releaseTree(verified));
#ifdef _WIN32
    if (*swapped) {
      ADD_FAILURE() << "the archive could be replaced while it was held";
    } else {
      // The swap must fail for the right reason: the run holds the file open in a way that denies
      // others access. Another error could mean that the test itself went wrong.
      EXPECT_TRUE(errorIs(swapped->error(), ErrorKind::AccessDenied)) << swapped->error().message();
    }
#else
    // On Linux the swap must succeed, or the test would pass without showing anything about which
    // file was extracted.
    EXPECT_TRUE(*swapped) << swapped->error().message();
#endif
    testing::expectInOrder(hooked.messages, {"SHA-256 verified: " + digest, "=== EXTRACTION PHASE ===",
                                             "Update applied successfully"});
    // Opened once for the digest and the extraction, never again by its name.
    EXPECT_EQ(fs.calls(testing::FsOp::OpenReadDenyWrite, longPath(hooked.archive)), 1);
    EXPECT_EQ(fs.calls(testing::FsOp::OpenRead, longPath(hooked.archive)), 0);
    EXPECT_TRUE(leftInTemp().empty()) << listText(leftInTemp());
  }
}

// The digest opens the archive through the file system it was given; its
// failure is the digest's error, and nothing is installed.
TEST_F(BootstrapFlow, AnArchiveThatCannotBeOpenedForItsDigestInstallsNothing) {
  const std::string archive = modes_test::releaseArchive(exampleRelease());
  const std::string url = publish(archive, manifestFor(archive, sha256Hex(archive)));
  testing::FaultyFileSystem fs;
  FakeClock clock;
  // Given by file name alone, because the download folder's full path is not known until the run
  // has made it.
  fs.fail(testing::FsOp::OpenReadDenyWrite, "KALDO-1.1.zip");

  auto done = run(url, true, BootstrapIo{{}, {}, {fs, clock}, {}, {}});

  ASSERT_FALSE(done);
  const auto complete = testing::linesStartingWith(log.messages, "Download complete: ");
  ASSERT_EQ(complete.size(), 1u);
  // The path is taken from the log so that the error can be compared in full, with the name that
  // really was opened.
  const std::string downloaded = complete[0].substr(std::string_view("Download complete: ").size());
  EXPECT_EQ(done.error().message(),
            "не удалось вычислить SHA-256 скачанного файла: open " + longPath(downloaded) + ": injected failure");
  // One attempt: a failed open is not tried again.
  EXPECT_EQ(fs.calls(testing::FsOp::OpenReadDenyWrite, "KALDO-1.1.zip"), 1);
  EXPECT_TRUE(testing::listDir(install).empty());
  EXPECT_FALSE(logged("Acquiring updater mutex..."));
  EXPECT_TRUE(leftInTemp().empty()) << listText(leftInTemp());
}

// Starts after the download: these tests hand an open archive straight to applyBootstrapPackage,
// without manifest or digest check. The environment, the log and the helpers for backups and
// leftovers come from BootstrapFlow.
class BootstrapInstall : public BootstrapFlow {
 protected:
  // Outside the temporary folder, so leftInTemp() shows just what the installation itself left
  // there.
  const std::string archivePath = box.path({"release.zip"});
  // The archive as bootstrap mode holds it from its digest on.
  platform::File heldArchive() {
    // Opened through the real file system even when a test gives the engine a faulty one, so this
    // open neither fails by injection nor appears in that one's history.
    auto held = platform::systemFileSystem().openReadDenyWrite(archivePath);
    // GoogleTest's ASSERT macros return without a value and cannot be used in a function that
    // returns one. The failure is recorded here and an empty File returned instead.
    if (!held) ADD_FAILURE() << held.error().message();
    return held ? std::move(*held) : platform::File();
  }
  // The digest has the right length but is not the archive's: this stage writes it to the record
  // and does not compare it again.
  const ReleaseRecord record{"1.1", "win64", std::string(64, 'a')};
  Status install_(const std::vector<ReleaseFile>& files, const EngineIo& io = {}) {
    testing::writeText(archivePath, modes_test::releaseArchive(files));
    // The file is kept in a local so that it stays open for the whole call, as it does in a real
    // run.
    platform::File archive = heldArchive();
    return applyBootstrapPackage(install, archive, record, false, log, io);
  }
};

TEST_F(BootstrapInstall, AnArchiveWithoutTheApplicationFailsValidation) {
  const Tree before = modes_test::oldInstallTree();
  testing::makeTree(install, before);
  auto done = install_({{"readme.txt", "no program"}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message().rfind("проверка распакованных файлов не пройдена: ", 0), 0u)
      << done.error().message();
  // The check runs on the unpacked files in the temporary folder, before any is copied, so the
  // installation has nothing to undo.
  modes_test::expectSameTree(testing::readTree(install), before);
  EXPECT_TRUE(leftInTemp().empty()) << listText(leftInTemp());
}

TEST_F(BootstrapInstall, AFirstInstallThatFailsPartWayKeepsWhatItCopied) {
  // A file where the release needs a folder.
  testing::makeTree(install, {{"plugins", "a file"}});
  auto done = install_(exampleRelease());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message().rfind("установка файлов не удалась: ", 0), 0u) << done.error().message();
  // The program was copied before the failure at plugins and stays, since with no installation
  // there was no backup to restore from. This depends on the copy reaching KALDO.exe before the
  // plugins.
  EXPECT_TRUE(platform::pathExists(paths::join({install, "KALDO.exe"})));
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(leftInTemp().empty()) << listText(leftInTemp());
}

TEST_F(BootstrapInstall, ACopyAndARollbackThatBothFailNameTheBackup) {
  testing::makeTree(install, modes_test::oldInstallTree());
  testing::FaultyFileSystem fs;
  FakeClock clock;
  // Only the install's readme, not the backup's, refuses to be written.
  fs.fail(testing::FsOp::Create, testing::native("install/readme.txt"));
  // Copying the new readme and restoring the old one both create this same file, so the one
  // injected failure stops the update and then its rollback.
  auto done = install_(exampleRelease(), {fs, clock});
  ASSERT_FALSE(done);
  ASSERT_EQ(backups().size(), 1u);
  const std::string backup = paths::join({appdata, "Kaldo", "updates", "backup", backups()[0]});
  const std::string& text = done.error().message();
  EXPECT_EQ(text.rfind("установка не удалась (", 0), 0u) << text;
  EXPECT_NE(text.find("), и восстановление из резервной копии тоже не удалось ("), std::string::npos) << text;
  // Nothing more can be done automatically, so the message must end with the backup's path for
  // whoever restores it by hand.
  EXPECT_TRUE(text.ends_with(") — требуется ручное вмешательство, копия в " + backup)) << text;
  EXPECT_TRUE(leftInTemp().empty()) << listText(leftInTemp());
}

// Each line with how many file-system calls came before it.
class SequencedLogger : public Logger {
 public:
  // Keeps a reference, so the file system must be declared before the logger and outlive it.
  explicit SequencedLogger(const testing::FaultyFileSystem& fs) : fs_(fs) {}
  void log(std::string_view, int, std::string_view message) override {
    // The size of the history is also the index of the next call: a line stored with 40 came after
    // calls 0 to 39 and before call 40. The message is copied, as a view need not stay valid after
    // the call.
    lines_.emplace_back(std::string(message), fs_.history().size());
  }
  // Where the line was logged in the file system's history, if it was.
  std::optional<std::size_t> at(std::string_view line) const {
    for (const auto& [text, calls] : lines_) {
      if (text == line) return calls;
    }
    return std::nullopt;
  }

 private:
  const testing::FaultyFileSystem& fs_;
  std::vector<std::pair<std::string, std::size_t>> lines_;
};

// After a power cut, an installation reported complete must hold whole
// files, and a backup without its marker must be whole too.
TEST_F(BootstrapInstall, AnUpdateIsReportedOnlyOnceItsFilesAreOnTheDisk) {
  testing::makeTree(install, modes_test::oldInstallTree());
  testing::writeText(archivePath, modes_test::releaseArchive(exampleRelease()));
  testing::FaultyFileSystem fs;
  FakeClock clock;
  SequencedLogger lines(fs);
  platform::File archive = heldArchive();

  auto done = applyBootstrapPackage(install, archive, record, false, lines, {fs, clock});

  ASSERT_TRUE(done) << done.error().message();
  const auto reported = lines.at("Update applied successfully");
  ASSERT_TRUE(reported);
  // Looks at the calls made before the success line was logged and names what was not yet on the
  // disk under the install folder; an empty text means nothing was missing.
  EXPECT_EQ(fs.notDurableBefore(longPath(install), *reported), "");
  ASSERT_EQ(backups().size(), 1u);
  const std::string backup = paths::join({appdata, "Kaldo", "updates", "backup", backups()[0]});
  const std::size_t unmarked = fs.indexOf(testing::FsOp::Remove, longPath(backup + ".incomplete"));
  // An index at the end of the history would mean that the marker's removal was never called, and
  // the check after it would then prove nothing about the order.
  ASSERT_LT(unmarked, fs.history().size());
  EXPECT_EQ(fs.notDurableBefore(longPath(backup), unmarked), "");
}

// A copy that cannot be made durable is a failed copy: rolled back, never
// reported as applied.
TEST_F(BootstrapInstall, AnInstallThatCannotBeFlushedIsRolledBack) {
  const Tree before = modes_test::oldInstallTree();
  testing::makeTree(install, before);
  testing::writeText(archivePath, modes_test::releaseArchive(exampleRelease()));
  testing::FaultyFileSystem fs;
  FakeClock clock;
  // Unlike the refused readme above, which stops the rollback as well, this failure must hit the
  // update's flush and still let the restore complete.
  fs.fail(testing::FsOp::FlushVolume, longPath(install), 1);
  platform::File archive = heldArchive();

  auto done = applyBootstrapPackage(install, archive, record, false, log, {fs, clock});

  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "установка не удалась, изменения откачены из резервной копии: syncfs " +
                                        longPath(install) + ": injected failure");
  EXPECT_FALSE(logged("Update applied successfully"));
  modes_test::expectSameTree(modes_test::withoutSuffixes(testing::readTree(install), {".old"}), before);
}

// The backup would copy the install into itself: refused as soon as the
// lock shows that there is an installation to back up, before any process
// is ended or any file touched.
TEST_F(BootstrapInstall, ABackupRootInsideTheInstallIsRefusedBeforeAnything) {
  const Tree before = modes_test::oldInstallTree();
  testing::makeTree(install, before);
  // Replaces the fixture's APPDATA for this test. backups() still looks below the old folder, so
  // the expected root is put together by hand.
  ScopedEnv profileInside{{{"APPDATA", paths::join({install, "profile"})}}};

  auto done = install_(exampleRelease());

  ASSERT_FALSE(done);
  const std::string backupRoot = paths::join({install, "profile", "Kaldo", "updates", "backup"});
  EXPECT_EQ(done.error().message().rfind(
                "не удалось создать резервную копию перед установкой: unsafe backup directory: " + backupRoot, 0),
            0u)
      << done.error().message();
  EXPECT_TRUE(done.error().message().ends_with(" lies inside the install directory " + install +
                                              " (backups go below APPDATA: set APPDATA to another folder, or name one "
                                              "with --backup-dir)"))
      << done.error().message();
  // The whole log is compared: a "=== BACKUP PHASE ===" line would mean that the run went on too
  // far.
  EXPECT_EQ(log.messages,
            (std::vector<std::string>{
                "Acquiring updater mutex...",
                "Existing KALDO.exe found in install-dir — using safe update path (backup + rollback-on-failure)"}));
  // Equal trees also mean that not even the profile folder was made inside the installation.
  modes_test::expectSameTree(testing::readTree(install), before);
}

TEST_F(BootstrapInstall, TheLockOfAnotherUpdaterStopsEverything) {
  const Tree before = modes_test::oldInstallTree();
  testing::makeTree(install, before);
  // The lock is held from outside this run until the stop file appears, so install_() meets it
  // taken from beginning to end.
  auto holder = modes_test::holdUpdaterLock(box.path({"lock-report.txt"}), box.path({"stop"}));
  auto done = install_(exampleRelease());
  // Written before the first assertion: a failed ASSERT returns from the test at once, and the
  // holder would then keep the machine-wide lock and block the tests that follow.
  testing::writeText(box.path({"stop"}), "");
  (void)holder.wait();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "не удалось получить блокировку апдейтера (возможно, уже выполняется другое обновление): another updater "
            "instance is already running");
  // The line about an existing KALDO.exe is absent: without the lock the run does not even look at
  // the installation.
  EXPECT_EQ(log.messages, std::vector<std::string>{"Acquiring updater mutex..."});
  modes_test::expectSameTree(testing::readTree(install), before);
  EXPECT_TRUE(backups().empty());
}

}  // namespace
}  // namespace updater
