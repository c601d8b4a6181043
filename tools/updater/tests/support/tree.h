#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Folder trees written and read in one go, to set up an install directory
// and to compare one with what it should hold.
namespace updater::testing {

// A path written with "/" in the native form ("logs\app.log" on Windows),
// as relative paths appear in log lines and fault patterns.
std::string native(std::string_view path);

// Entries below `root`, given relative with "/": a name ending in "/" is a
// directory, anything else a file with that content.
using Tree = std::vector<std::pair<std::string, std::string>>;

// Writes the entries (and the folders they need); fails the current test
// when one cannot be written.
void makeTree(const std::string& root, const Tree& tree);
// What is below `root`, in the form makeTree takes, sorted by path. A link
// or junction shows as kLinkEntry, a FIFO, socket or device as
// kSpecialEntry: neither is read through.
inline constexpr std::string_view kLinkEntry = "<link>";
inline constexpr std::string_view kSpecialEntry = "<special>";
Tree readTree(const std::string& root);
Tree sorted(Tree tree);

}  // namespace updater::testing
