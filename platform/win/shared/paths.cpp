#include "velmora/win/paths.hpp"

#include <algorithm>

#include "path_parts.hpp"
#include "velmora/text/utf8.hpp"

namespace velmora::win {
namespace {

constexpr std::string_view verbatim_unc_marker = "UNC";
// "\\?\" or "\\.\", before the device's name.
constexpr std::size_t device_prefix_length = 4;

bool is_ascii_letter(char character) {
  return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z');
}

char to_ascii_upper(char character) {
  return character >= 'a' && character <= 'z' ? static_cast<char>(character - 'a' + 'A') : character;
}

// The position of the next separator at or after start, or the text's size.
std::size_t next_separator(std::string_view path, std::size_t start) {
  auto found = std::find_if(path.begin() + static_cast<std::ptrdiff_t>(start), path.end(), is_path_separator);
  return static_cast<std::size_t>(found - path.begin());
}

// Reads "server\share" starting at start; returns the position after the share.
std::size_t read_server_and_share(std::string_view path, std::size_t start, PathParts& parts) {
  std::size_t server_end = next_separator(path, start);
  parts.server = path.substr(start, server_end - start);
  if (server_end == path.size()) return server_end;
  std::size_t share_end = next_separator(path, server_end + 1);
  parts.share = path.substr(server_end + 1, share_end - server_end - 1);
  return share_end;
}

// Reads the prefix; returns the position after it.
std::size_t read_prefix(std::string_view path, PathParts& parts) {
  bool two_separators = path.size() >= 2 && is_path_separator(path[0]) && is_path_separator(path[1]);
  if (two_separators && path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_path_separator(path[3])) {
    parts.verbatim = path[2] == '?';
    std::string_view rest = path.substr(4);
    std::size_t end = 4;
    if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') {
      parts.prefix = PathParts::Prefix::drive;
      parts.drive = to_ascii_upper(rest[0]);
      end = 6;
    } else if (rest.size() > verbatim_unc_marker.size() && is_path_separator(rest[verbatim_unc_marker.size()]) &&
               compare_without_case(rest.substr(0, verbatim_unc_marker.size()), verbatim_unc_marker) == 0) {
      parts.prefix = PathParts::Prefix::unc;
      end = read_server_and_share(path, 4 + verbatim_unc_marker.size() + 1, parts);
    } else {
      parts.prefix = PathParts::Prefix::device;
      end = next_separator(path, 4);
    }
    parts.prefix_text = path.substr(0, end);
    return end;
  }
  if (two_separators) {
    parts.prefix = PathParts::Prefix::unc;
    std::size_t end = read_server_and_share(path, 2, parts);
    parts.prefix_text = path.substr(0, end);
    return end;
  }
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    parts.prefix = PathParts::Prefix::drive;
    parts.drive = to_ascii_upper(path[0]);
    parts.prefix_text = path.substr(0, 2);
    return 2;
  }
  return 0;
}

// Decodes one character at position, moving past it, in the case names compare in. Bytes that are
// not valid UTF-8 come back one by one above the Unicode range, so that they compare as themselves.
char32_t next_folded_character(std::string_view text, std::size_t& position) {
  constexpr char32_t invalid_byte_base = 0x110000;
  if (auto character = text::next_code_point(text, position)) return upper_case_for_names(*character);
  return invalid_byte_base + static_cast<unsigned char>(text[position++]);
}

// Prefixes compare by kind and name only, so "\\?\C:\x" and "C:\x" name the same path.
std::weak_ordering compare_prefixes(const PathParts& left, const PathParts& right) {
  if (auto order = left.prefix <=> right.prefix; order != 0) return order;
  switch (left.prefix) {
    case PathParts::Prefix::none:
      break;
    case PathParts::Prefix::drive:
      if (auto order = left.drive <=> right.drive; order != 0) return order;
      break;
    case PathParts::Prefix::unc:
      if (auto order = compare_without_case(left.server, right.server); order != 0) return order;
      if (auto order = compare_without_case(left.share, right.share); order != 0) return order;
      break;
    case PathParts::Prefix::device:
      if (auto order = compare_without_case(left.prefix_text, right.prefix_text); order != 0) return order;
      break;
  }
  return left.has_root <=> right.has_root;
}

// A relative path whose first name looks like a drive ("M:") keeps a leading ".\" so that it
// does not turn into a drive path.
bool needs_current_folder_marker(const PathParts& parts, std::size_t component_count) {
  if (parts.prefix != PathParts::Prefix::none || parts.has_root || component_count == 0) return false;
  std::string_view first = parts.components.front();
  return first.size() >= 2 && is_ascii_letter(first[0]) && first[1] == ':';
}

std::string rebuild(const PathParts& parts, std::size_t component_count) {
  std::string text(parts.prefix_text);
  if (parts.has_root) text += '\\';
  if (needs_current_folder_marker(parts, component_count)) text += ".\\";
  for (std::size_t index = 0; index < component_count; ++index) {
    if (index > 0) text += '\\';
    text += parts.components[index];
  }
  return text;
}

}  // namespace

bool is_path_separator(char character) { return character == '\\' || character == '/'; }

std::weak_ordering compare_without_case(std::string_view left, std::string_view right) {
  std::size_t left_position = 0;
  std::size_t right_position = 0;
  while (left_position < left.size() && right_position < right.size()) {
    char32_t left_character = next_folded_character(left, left_position);
    char32_t right_character = next_folded_character(right, right_position);
    if (left_character != right_character) {
      return left_character < right_character ? std::weak_ordering::less : std::weak_ordering::greater;
    }
  }
  return (left.size() - left_position) <=> (right.size() - right_position);
}

PathParts parse_path(std::string_view path) {
  PathParts parts;
  std::size_t position = read_prefix(path, parts);
  parts.has_root = parts.prefix == PathParts::Prefix::unc || parts.prefix == PathParts::Prefix::device ||
                   (position < path.size() && is_path_separator(path[position]));
  while (position < path.size()) {
    while (position < path.size() && is_path_separator(path[position])) ++position;
    std::size_t end = next_separator(path, position);
    std::string_view component = path.substr(position, end - position);
    if (!component.empty() && component != ".") parts.components.push_back(component);
    position = end;
  }
  return parts;
}

std::string join_path(std::string_view base, std::string_view name) {
  if (name.empty()) return std::string(base);
  PathParts name_parts = parse_path(name);
  if (name_parts.prefix != PathParts::Prefix::none) return std::string(name);
  if (name_parts.has_root) return std::string(parse_path(base).prefix_text) + std::string(name);
  if (base.empty()) return std::string(name);
  PathParts base_parts = parse_path(base);
  bool bare_drive = base_parts.prefix == PathParts::Prefix::drive && base.size() == base_parts.prefix_text.size();
  std::string joined(base);
  if (!is_path_separator(base.back()) && !bare_drive) joined += '\\';
  joined += name;
  return joined;
}

std::optional<std::string> parent_path(std::string_view path) {
  PathParts parts = parse_path(path);
  if (parts.components.empty()) return std::nullopt;
  return rebuild(parts, parts.components.size() - 1);
}

std::optional<std::string> last_name(std::string_view path) {
  PathParts parts = parse_path(path);
  if (parts.components.empty() || parts.components.back() == "..") return std::nullopt;
  return std::string(parts.components.back());
}

bool is_absolute_path(std::string_view path) {
  PathParts parts = parse_path(path);
  switch (parts.prefix) {
    case PathParts::Prefix::none:
      return false;
    case PathParts::Prefix::drive:
      return parts.has_root;
    case PathParts::Prefix::unc:
      // "\\" or "\\server" names no share: joined with a name it would name a server instead.
      return !parts.server.empty() && !parts.share.empty();
    case PathParts::Prefix::device:
      return parts.prefix_text.size() > device_prefix_length;
  }
  return false;
}

std::optional<char> drive_letter(std::string_view path) {
  if (path.size() < 2 || !is_ascii_letter(path[0]) || path[1] != ':') return std::nullopt;
  return to_ascii_upper(path[0]);
}

std::optional<char> drive_root_letter(std::string_view root) {
  if (root.size() != 3 || !is_path_separator(root[2])) return std::nullopt;
  return drive_letter(root);
}

std::weak_ordering compare_paths(std::string_view left, std::string_view right) {
  PathParts left_parts = parse_path(left);
  PathParts right_parts = parse_path(right);
  if (auto order = compare_prefixes(left_parts, right_parts); order != 0) return order;
  std::size_t shared = std::min(left_parts.components.size(), right_parts.components.size());
  for (std::size_t index = 0; index < shared; ++index) {
    if (auto order = compare_without_case(left_parts.components[index], right_parts.components[index]); order != 0) {
      return order;
    }
  }
  return left_parts.components.size() <=> right_parts.components.size();
}

bool paths_equal(std::string_view left, std::string_view right) { return compare_paths(left, right) == 0; }

bool path_starts_with(std::string_view path, std::string_view base) {
  PathParts path_parts = parse_path(path);
  PathParts base_parts = parse_path(base);
  if (compare_prefixes(path_parts, base_parts) != 0) return false;
  if (base_parts.components.size() > path_parts.components.size()) return false;
  for (std::size_t index = 0; index < base_parts.components.size(); ++index) {
    if (compare_without_case(path_parts.components[index], base_parts.components[index]) != 0) return false;
  }
  return true;
}

}  // namespace velmora::win
