#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "support/sandbox.h"

// Reading what a run of the built Updater.exe wrote: the early log of a
// sandbox and the message part of log lines.
namespace updater::testing {

// The early log in the sandbox's temporary folder.
std::string earlyLogOf(const Sandbox& box);
// The fallback main log in the sandbox's temporary folder; empty when none.
std::string fallbackLogOf(const Sandbox& box);

// The messages of the early log's own bracketed lines, without timestamps.
std::vector<std::string> earlyNotes(const std::string& text);
// The messages of the logger's lines, without prefix, time and source; a
// line of another form fails the current test.
std::vector<std::string> loggerMessages(const std::string& text);

bool contains(const std::vector<std::string>& lines, const std::string& line);
// The lines that begin with `prefix`.
std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix);
// Fails the current test unless `expected` appears in `lines` in this order
// (other lines may come between).
void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected);

}  // namespace updater::testing
