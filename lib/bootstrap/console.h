#pragma once

#include <string>
#include <string_view>

// The user's console lines of bootstrap mode, which go to standard output
// beside the log lines.
namespace updater {

// The text as it is (progress lines rewrite themselves with "\r").
void printText(std::string_view text);
// The text and a line feed.
void printLine(std::string_view text);

// While one exists, printed text goes into it instead of standard output,
// so that tests can read what a user would have seen.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  const std::string& text() const { return text_; }

 private:
  friend void printText(std::string_view text);
  std::string text_;
  ConsoleCapture* previous_;
};

}  // namespace updater
