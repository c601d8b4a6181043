#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Lexical path rules, no file-system access. The Windows rule set is what
// the product uses; the POSIX set serves the Linux build. The functions in
// namespace updater::paths pick the set of the platform built for.
namespace updater::paths {

namespace windows {
// "C:" or "\\server\share" (also with forward slashes), a device prefix
// such as "\\?\C:" or "\\.\UNC\server\share", or "" when none.
std::string volumeName(std::string_view path);
// Forward slashes become backslashes; repeated separators collapse; "."
// elements go; ".." removes the element before it (and is dropped right
// after a root); no trailing separator except on a root such as "C:\";
// the volume name is kept; an empty result becomes "." ("C:" -> "C:.").
std::string clean(std::string_view path);
// The non-empty elements joined with backslashes, then cleaned; "" when all
// are empty. A bare drive stays drive-relative: join({"C:", "a"}) is "C:a".
std::string join(std::initializer_list<std::string_view> elements);
// Everything before the last separator, cleaned (volume kept).
std::string dir(std::string_view path);
// The last element, trailing separators removed; "." for "", "\" for a root.
std::string base(std::string_view path);
// The extension of the last element including the dot, or "".
std::string ext(std::string_view path);
bool isAbs(std::string_view path);
// Whether an absolute path names the root of its volume: "C:\", "\\server\share",
// "\\?\C:\", "\" (the current drive's root).
bool isRoot(std::string_view path);
bool isSeparator(char c);
// The path without the long-path prefix, which names the same path:
// "\\?\C:\x" is "C:\x", "\\?\UNC\server\share\x" is "\\server\share\x"; any
// other path comes back as it is.
std::string withoutLongPathPrefix(std::string_view path);
}  // namespace windows

namespace posix {
std::string clean(std::string_view path);
std::string join(std::initializer_list<std::string_view> elements);
std::string dir(std::string_view path);
std::string base(std::string_view path);
std::string ext(std::string_view path);
bool isAbs(std::string_view path);
// Whether an absolute path is "/" (after cleaning).
bool isRoot(std::string_view path);
bool isSeparator(char c);
// Linux has no such prefix: the path as it is.
std::string withoutLongPathPrefix(std::string_view path);
}  // namespace posix

#ifdef _WIN32
namespace native = windows;
inline constexpr char kSeparator = '\\';
#else
namespace native = posix;
inline constexpr char kSeparator = '/';
#endif

inline std::string clean(std::string_view p) { return native::clean(p); }
inline std::string join(std::initializer_list<std::string_view> e) { return native::join(e); }
inline std::string dir(std::string_view p) { return native::dir(p); }
inline std::string base(std::string_view p) { return native::base(p); }
inline std::string ext(std::string_view p) { return native::ext(p); }
inline bool isAbs(std::string_view p) { return native::isAbs(p); }
inline bool isRoot(std::string_view p) { return native::isRoot(p); }
inline std::string withoutLongPathPrefix(std::string_view p) { return native::withoutLongPathPrefix(p); }

}  // namespace updater::paths
