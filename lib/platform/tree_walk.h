#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "platform/file_system.h"

// Tree walks that name each entry by its path relative to the start.
namespace updater {

// The path of a walked entry relative to the walk's root: "." for the root
// itself, else the rest after the root and one separator. The walk yields
// paths that begin with the root string it was given, so this is lexical.
Expected<std::string> relativePath(const std::string& root, const std::string& path);

using RelativeVisitor = std::function<Expected<platform::WalkStep>(
    const std::string& path, const std::string& relative, const platform::FileInfo& info)>;

// Walks the tree at `root` (a longPath form) and hands every entry to the
// visitor with its path relative to the root. An entry that cannot be
// examined, or a directory that cannot be read, stops the walk with the
// system's error before the visitor sees it, so that no copy silently
// misses part of a tree.
Status walkRelative(platform::FileSystem& fs, const std::string& root, const RelativeVisitor& visit);

}  // namespace updater
