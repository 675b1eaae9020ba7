// The parts of a Windows-form path text: its prefix (drive, network share or device), whether it
// has a root, and its components. Shared by the path text operations and the drive table.
#pragma once

#include <compare>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::win {

struct PathParts {
  enum class Prefix { none, drive, unc, device };

  Prefix prefix = Prefix::none;
  std::string_view prefix_text;  // as written: "C:", "\\server\share", "\\?\C:", "\\.\pipe"
  char drive = 0;                // upper-case letter of a drive prefix, "\\?\C:" included
  std::string_view server;       // of a network prefix
  std::string_view share;
  bool verbatim = false;         // "\\?\"
  bool has_root = false;         // a separator after the prefix; always for network and device
  std::vector<std::string_view> components;  // empty and "." components left out
};

PathParts parse_path(std::string_view path);

bool is_path_separator(char character);

// Compares two texts letter by letter without case, as Windows compares names.
std::weak_ordering compare_without_case(std::string_view left, std::string_view right);

// The upper-case form of a character in which names compare (each side has its own case table).
char32_t upper_case_for_names(char32_t character);

// The upper-case letter of a drive root written as letter, ":", "\" (or "/"), such as D:\.
std::optional<char> drive_root_letter(std::string_view root);

}  // namespace velmora::win
