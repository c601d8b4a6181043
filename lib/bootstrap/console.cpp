/*
 * Routes console text to standard output, or into the newest live ConsoleCapture, which a
 * file-level pointer tracks; nested captures must end in reverse order of creation.
 */
#include "bootstrap/console.h"

#include "platform/console.h"

namespace updater {
namespace {

ConsoleCapture* capture = nullptr;

}  // namespace

void printText(std::string_view text) {
  if (capture != nullptr) {
    capture->text_.append(text);
    return;
  }
  (void)platform::writeStdout(text);
}

void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  printText(line);
}

ConsoleCapture::ConsoleCapture() : previous_(capture) { capture = this; }
ConsoleCapture::~ConsoleCapture() { capture = previous_; }

}  // namespace updater
