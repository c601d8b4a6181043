/*
 * Runs a file system walk and gives the visitor each path's remainder after the root. The adapter
 * lambda in walkRelative turns a walk error or a path outside the root into a failed step, so the
 * visitor gets a valid info and relative name whenever it is called.
 */
#include "platform/tree_walk.h"

#include <fmt/format.h>

#include "base/paths.h"

namespace updater {

Expected<std::string> relativePath(const std::string& root, const std::string& path) {
  if (path == root) return std::string(".");
  // The path is longer than the root here, so `rest` is not empty and front() is valid. The prefix
  // alone proves nothing: with "/" as separator, root "/a" and path "/a/b" give "b", while "/ab"
  // also starts with "/a" but leaves "b" without a separator and fails.
  if (path.size() > root.size() && path.starts_with(root)) {
    std::string_view rest = std::string_view(path).substr(root.size());
    // A root such as "C:\" or "/" already ends with the separator.
    if (!root.empty() && root.back() == paths::kSeparator) return std::string(rest);
    if (rest.front() == paths::kSeparator && rest.size() > 1) return std::string(rest.substr(1));
  }
  return fail(fmt::format("Rel: can't make {} relative to {}", path, root));
}

Status walkRelative(platform::FileSystem& fs, const std::string& root, const RelativeVisitor& visit) {
  return platform::walk(
      fs, root,
      [&](const std::string& path, const platform::FileInfo* info, const Error* error) -> Expected<platform::WalkStep> {
        // Must come before `*info` is dereferenced below.
        if (error != nullptr) return fail(*error);
        auto relative = relativePath(root, path);
        if (!relative) return fail(relative.error());
        return visit(path, *relative, *info);
      });
}

}  // namespace updater
