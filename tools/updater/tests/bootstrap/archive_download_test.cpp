#include "bootstrap/archive_download.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/file_system.h"
#include "support/sandbox.h"

namespace updater {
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
    EXPECT_EQ(*digest, c.digest);

    // An open file from its first byte, wherever it was read up to before.
    auto file = platform::systemFileSystem().openRead(path);
    ASSERT_TRUE(file) << file.error().message();
    char skipped[3];
    ASSERT_TRUE(file->read(skipped, sizeof skipped));
    auto fromHandle = sha256File(*file);
    ASSERT_TRUE(fromHandle) << fromHandle.error().message();
    EXPECT_EQ(*fromHandle, c.digest);
    EXPECT_TRUE(file->isOpen());
  }
}

TEST(Sha256File, ErrorsOfTheFileComeBackUnchanged) {
  Sandbox box;
  auto missing = sha256File(box.path({"missing.zip"}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errorIs(missing.error(), ErrorKind::NotFound));
  EXPECT_NE(missing.error().message().find("missing.zip"), std::string::npos) << missing.error().message();

  auto folder = sha256File(box.mkdir({"folder.zip"}));
  EXPECT_FALSE(folder);
}

TEST(ClassifyDownloadError, FirstMatchingRuleDecides) {
  const struct {
    const char* error;
    std::string message;
  } cases[] = {
      {"network: Get \"https://host/x.zip\": dial tcp: lookup host: no such host",
       "не удалось разрешить адрес сервера обновлений (нет интернета или неверный адрес бакета) после 3 попыток: "
       "network: Get \"https://host/x.zip\": dial tcp: lookup host: no such host"},
      {"lookup updates.example.com: i/o timeout",
       "не удалось разрешить адрес сервера обновлений (нет интернета или неверный адрес бакета) после 3 попыток: "
       "lookup updates.example.com: i/o timeout"},
      {"dial tcp 127.0.0.1:9: connect: timeout",
       "сервер обновлений/бакет недоступен (соединение отклонено) после 3 попыток: dial tcp 127.0.0.1:9: connect: "
       "timeout"},
      {"Connection REFUSED by peer",
       "сервер обновлений/бакет недоступен (соединение отклонено) после 3 попыток: Connection REFUSED by peer"},
      {"no data for 60s: Timeout",
       "превышено время ожидания ответа сервера обновлений после 3 попыток: no data for 60s: Timeout"},
      {"context deadline exceeded",
       "превышено время ожидания ответа сервера обновлений после 3 попыток: context deadline exceeded"},
      {"http status 403 Forbidden",
       "бакет вернул 403 Forbidden — объект приватный, нужен публичный доступ на чтение: http status 403 Forbidden"},
      {"HTTP Status 404 Not Found",
       "бакет вернул 404 Not Found — архив по указанному пути отсутствует: HTTP Status 404 Not Found"},
      {"http status 500 Internal Server Error",
       "скачивание не удалось после 3 попыток: http status 500 Internal Server Error"},
      {"open C:\\rel\\x.zip: The system cannot find the file specified.",
       "скачивание не удалось после 3 попыток: open C:\\rel\\x.zip: The system cannot find the file specified."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Error given(c.error);
    const auto classified = classifyDownloadError(&given, 3);
    ASSERT_TRUE(classified.has_value());
    EXPECT_EQ(classified->message(), c.message);
    EXPECT_EQ(classified->cause(), nullptr);
  }
}

TEST(ClassifyDownloadError, NoErrorGivesNone) { EXPECT_FALSE(classifyDownloadError(nullptr, 3).has_value()); }

TEST(ClassifyDownloadError, TheCountIsTheCallersAndCyrillicCaseFolds) {
  const Error given("Соединение ОТКЛОНЕНО: connection REFUSED");
  EXPECT_EQ(classifyDownloadError(&given, 7)->message(),
            "сервер обновлений/бакет недоступен (соединение отклонено) после 7 попыток: "
            "Соединение ОТКЛОНЕНО: connection REFUSED");
}

}  // namespace
}  // namespace updater
