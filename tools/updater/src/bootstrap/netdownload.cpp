/*
 * Computes a file's SHA-256 digest and turns the last error of a failed download into a message
 * for the user. The two functions share no state: the first streams the content through a buffer,
 * the second searches the error's text for known phrases.
 */
#include "bootstrap/netdownload.h"

#include <fmt/format.h>

#include <vector>

#include "engine/long_path.h"
#include "platform/file_system.h"
#include "platform/sha256.h"
#include "platform/unicode.h"

namespace updater {
namespace {

constexpr std::size_t kHashBuffer = 1 << 20;

}  // namespace

Expected<std::string> sha256File(const std::string& path) {
  auto file = platform::systemFileSystem().openRead(longPath(path));
  if (!file) return fail(file.error());
  auto hash = platform::Sha256::create();
  if (!hash) return fail(hash.error());
  // On the heap, since 1 MiB could exhaust a thread's stack.
  std::vector<char> buffer(kHashBuffer);
  for (;;) {
    auto got = file->read(buffer.data(), buffer.size());
    if (!got) return fail(got.error());
    // Zero bytes mean the end of the file. A read may return less than the buffer holds, so only
    // the first *got bytes are hashed.
    if (*got == 0) break;
    if (auto fed = hash->update(std::string_view(buffer.data(), *got)); !fed) return fail(fed.error());
  }
  return hash->finishHex();
}

std::optional<Error> classifyDownloadError(const Error* error, std::int64_t attempts) {
  if (error == nullptr) return std::nullopt;
  const std::string& text = error->message();
  // Used for searching only; the messages quote the text in its original case.
  const std::string lower = platform::toLower(text);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  // The first match wins, so the order matters: "lookup h: connection refused" is reported as an
  // address problem, not as a refused connection.
  if (has("no such host") || has("lookup")) {
    return Error(fmt::format(
        "не удалось разрешить адрес сервера обновлений (нет интернета или неверный адрес бакета) после {} попыток: {}",
        attempts, text));
  }
  if (has("refused") || has("connect:")) {
    return Error(
        fmt::format("сервер обновлений/бакет недоступен (соединение отклонено) после {} попыток: {}", attempts, text));
  }
  if (has("timeout") || has("deadline exceeded")) {
    return Error(fmt::format("превышено время ожидания ответа сервера обновлений после {} попыток: {}", attempts, text));
  }
  if (has("http status 403")) {
    return Error(fmt::format("бакет вернул 403 Forbidden — объект приватный, нужен публичный доступ на чтение: {}", text));
  }
  if (has("http status 404")) {
    return Error(fmt::format("бакет вернул 404 Not Found — архив по указанному пути отсутствует: {}", text));
  }
  return Error(fmt::format("скачивание не удалось после {} попыток: {}", attempts, text));
}

}  // namespace updater
