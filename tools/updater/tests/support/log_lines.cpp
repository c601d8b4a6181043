/*
 * Turns the text an updater run leaves behind into message lists that tests can compare. Two
 * functions read a log from the sandbox's temporary folder, earlyNotes and loggerMessages cut the
 * fixed-width head off each line, and the rest search the resulting vectors. The parsers take text
 * rather than a path, so they work on captured program output as well as on a log file.
 */
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/paths.h"
#include "run/logging.h"

namespace updater::testing {

std::string earlyLogOf(const Sandbox& box) {
  return readText(paths::join({box.path({"temp"}), std::string(kEarlyLogName)}));
}

// Names with "early" or "panic" are passed over even when prefix and extension fit; the first
// other match in listDir's order wins.
std::string fallbackLogOf(const Sandbox& box) {
  for (const auto& name : listDir(box.path({"temp"}))) {
    if (name.rfind("kaldo_updater_", 0) == 0 && name.ends_with(".log") && name.find("early") == std::string::npos &&
        name.find("panic") == std::string::npos) {
      return paths::join({box.path({"temp"}), name});
    }
  }
  return {};
}

std::vector<std::string> earlyNotes(const std::string& text) {
  std::vector<std::string> notes;
  for (const auto& line : splitLines(text)) {
    // "[2026-10-04 10:27:58.041] message"
    if (line.size() > 26 && line[0] == '[' && line[24] == ']' && line[11] == ' ' && line[20] == '.') {
      notes.push_back(line.substr(26));
    }
  }
  return notes;
}

std::vector<std::string> loggerMessages(const std::string& text) {
  std::vector<std::string> messages;
  for (const auto& line : splitLines(text)) {
    if (line.rfind("[Updater] ", 0) != 0) continue;
    // "[Updater] 2026/10/04 10:27:58 startup.cpp:123: message"
    const auto colon = line.find(": ", 30);
    if (line.size() < 30 || line[20] != ' ' || line[29] != ' ' || colon == std::string::npos) {
      ADD_FAILURE() << "bad logger line: " << line;
      continue;
    }
    messages.push_back(line.substr(colon + 2));
  }
  return messages;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  auto at = lines.begin();
  for (const auto& want : expected) {
    auto found = std::find(at, lines.end(), want);
    if (found == lines.end()) {
      std::string shown;
      for (const auto& line : lines) shown += "\n  " + line;
      ADD_FAILURE() << "missing, or out of order: \"" << want << "\" in:" << shown;
      return;
    }
    // Going on behind the match means that a line expected twice must occur twice.
    at = found + 1;
  }
}

}  // namespace updater::testing
