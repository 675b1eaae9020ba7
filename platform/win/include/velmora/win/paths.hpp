// Windows-form paths as UTF-8 text (C:\Users\me\x), the form the application shows and stores.
// Pure text operations: nothing here touches the file system. Both "\" and "/" separate
// components; names compare without case, as Windows compares them.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::win {

// base joined with name. A name that is absolute replaces base; a name that starts with a
// separator keeps only base's drive; otherwise one "\" is put between them when base lacks one.
std::string join_path(std::string_view base, std::string_view name);

// The path without its last component ("C:\a\b" gives "C:\a", "C:\a" gives "C:\"); none for a
// root, an empty path or a path made only of a drive.
std::optional<std::string> parent_path(std::string_view path);

// The last component ("C:\a\b.txt" gives "b.txt"); none for a root, an empty path or "..".
std::optional<std::string> last_name(std::string_view path);

// True for a drive path with a root (C:\x), a network path (\\server\share) and a device path
// (\\?\C:\x); false for relative paths, "\x", drive-relative paths (C:x) and a network or device
// prefix without its server, share or device name (\\, \\server, \\?\).
bool is_absolute_path(std::string_view path);

// The upper-case drive letter of a path that begins with a letter and ":".
std::optional<char> drive_letter(std::string_view path);

// Component by component comparison: separators repeated or trailing and "." components are
// ignored, letters compare without case. Orders paths the way a set of roots is kept.
std::weak_ordering compare_paths(std::string_view left, std::string_view right);
bool paths_equal(std::string_view left, std::string_view right);

// True when path is base or lies below it, compared component by component.
bool path_starts_with(std::string_view path, std::string_view base);

// For ordered containers of Windows-form paths.
struct PathLess {
  bool operator()(std::string_view left, std::string_view right) const {
    return compare_paths(left, right) < 0;
  }
};

}  // namespace velmora::win
