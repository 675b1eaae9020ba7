#include "velmora/win/drive_table.hpp"

#include <array>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_files.hpp"
#include "path_parts.hpp"

namespace velmora::win {
namespace {

constexpr const char* drives_folder_variable = "VELMORA_DRIVES_DIR";
constexpr const char* runtime_folder_variable = "XDG_RUNTIME_DIR";
constexpr std::string_view default_drives_folder_name = "velmora-drives";
constexpr std::string_view entry_extension = ".json";
constexpr char host_root_letter = 'C';

struct DriveTypeName {
  DriveType type;
  std::string_view name;
};

constexpr std::array<DriveTypeName, 4> table_drive_types{{
    {DriveType::fixed, "fixed"},
    {DriveType::removable, "removable"},
    {DriveType::remote, "remote"},
    {DriveType::cdrom, "cdrom"},
}};

std::optional<DriveType> drive_type_named(std::string_view name) {
  for (const auto& entry : table_drive_types) {
    if (entry.name == name) return entry.type;
  }
  return std::nullopt;
}

std::optional<std::string_view> name_of_drive_type(DriveType type) {
  for (const auto& entry : table_drive_types) {
    if (entry.type == type) return entry.name;
  }
  return std::nullopt;
}

std::optional<char> table_letter(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z' || letter == host_root_letter) return std::nullopt;
  return letter;
}

// An absolute folder that every system call sees whole: a NUL would cut it short there.
bool is_usable_root(const std::filesystem::path& root) {
  return root.is_absolute() && root.native().find('\0') == std::string::npos;
}

std::optional<std::filesystem::path> entry_file(char letter) {
  auto folder = drive_table_folder();
  if (!folder) return std::nullopt;
  return *folder / (std::string(1, letter) + std::string(entry_extension));
}

// The names of an absolute host path, without its root and without empty names.
std::vector<std::string> host_components(const std::filesystem::path& path) {
  std::vector<std::string> names;
  for (const auto& element : path.lexically_normal().relative_path()) {
    if (!element.empty() && element != ".") names.push_back(element.string());
  }
  return names;
}

bool starts_with_components(const std::vector<std::string>& path, const std::vector<std::string>& base) {
  if (base.size() > path.size()) return false;
  for (std::size_t index = 0; index < base.size(); ++index) {
    if (path[index] != base[index]) return false;
  }
  return true;
}

// A table root names its drive both as written and as resolved, so that resolved paths map
// back to their letter too.
std::vector<std::vector<std::string>> root_spellings(const std::filesystem::path& root) {
  std::vector<std::vector<std::string>> spellings{host_components(root)};
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(root, error);
  if (!error) spellings.push_back(host_components(resolved));
  return spellings;
}

Result<std::filesystem::path> drive_root(char letter) {
  if (letter == host_root_letter) return std::filesystem::path("/");
  auto entry = read_drive_entry(letter);
  if (!entry) return std::unexpected(Error{error_code::path_not_found});
  return entry->root;
}

}  // namespace

std::optional<std::filesystem::path> drive_table_folder() {
  if (const char* folder = std::getenv(drives_folder_variable); folder != nullptr && *folder != '\0') {
    return std::filesystem::path(folder);
  }
  if (const char* runtime = std::getenv(runtime_folder_variable); runtime != nullptr && *runtime != '\0') {
    return std::filesystem::path(runtime) / default_drives_folder_name;
  }
  return std::nullopt;
}

std::optional<DriveEntry> read_drive_entry(char letter) {
  auto valid_letter = table_letter(letter);
  if (!valid_letter) return std::nullopt;
  auto file = entry_file(*valid_letter);
  if (!file) return std::nullopt;
  auto text = read_host_file(*file, drive_entry_size_limit);
  if (!text) return std::nullopt;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto root = json.find("root");
  auto type = json.find("type");
  auto file_system = json.find("filesystem");
  if (root == json.end() || type == json.end() || file_system == json.end() || !root->is_string() ||
      !type->is_string() || !file_system->is_string()) {
    return std::nullopt;
  }
  auto drive_type_value = drive_type_named(type->get<std::string>());
  std::filesystem::path root_path = root->get<std::string>();
  if (!drive_type_value || !is_usable_root(root_path)) return std::nullopt;
  return DriveEntry{*valid_letter, root_path, *drive_type_value, file_system->get<std::string>()};
}

Result<void> save_drive_entry(const DriveEntry& entry) {
  auto letter = table_letter(entry.letter);
  auto type_name = name_of_drive_type(entry.type);
  if (!letter || !type_name || !is_usable_root(entry.root)) {
    return std::unexpected(Error{error_code::invalid_parameter});
  }
  auto file = entry_file(*letter);
  if (!file) return std::unexpected(Error{error_code::path_not_found});
  std::error_code error;
  std::filesystem::create_directories(file->parent_path(), error);
  if (error) return std::unexpected(Error{error_code::path_not_found});
  nlohmann::json json{{"root", entry.root.string()}, {"type", *type_name}, {"filesystem", entry.file_system}};
  return replace_host_file(*file, json.dump());
}

Result<void> remove_drive_entry(char letter) {
  auto valid_letter = table_letter(letter);
  if (!valid_letter) return std::unexpected(Error{error_code::invalid_parameter});
  auto file = entry_file(*valid_letter);
  if (!file) return {};
  return remove_host_file(*file);
}

Result<std::filesystem::path> host_path(std::string_view windows_path) {
  if (windows_path.empty()) return std::unexpected(Error{error_code::path_not_found});
  if (windows_path.find('\0') != std::string_view::npos) return std::unexpected(Error{error_code::invalid_name});
  PathParts parts = parse_path(windows_path);
  std::filesystem::path base;
  switch (parts.prefix) {
    case PathParts::Prefix::unc:
      return std::unexpected(Error{error_code::bad_network_path});
    case PathParts::Prefix::device:
      return std::unexpected(Error{error_code::invalid_name});
    case PathParts::Prefix::drive: {
      if (!parts.has_root) return std::unexpected(Error{error_code::invalid_name});
      auto root = drive_root(parts.drive);
      if (!root) return std::unexpected(root.error());
      base = *root;
      break;
    }
    case PathParts::Prefix::none:
      if (!parts.has_root) {
        // Relative: resolved against the working folder by the system, as on Windows.
        std::filesystem::path relative;
        for (auto component : parts.components) relative /= std::string(component);
        return relative.empty() ? std::filesystem::path(".") : relative;
      }
      base = "/";
      break;
  }
  std::vector<std::string_view> names;
  for (auto component : parts.components) {
    if (component == "..") {
      if (!names.empty()) names.pop_back();
    } else {
      names.push_back(component);
    }
  }
  for (auto name : names) base /= std::string(name);
  return base;
}

Result<std::string> windows_path(const std::filesystem::path& host) {
  if (!host.is_absolute()) return std::unexpected(Error{error_code::invalid_name});
  std::vector<std::string> names = host_components(host);
  for (const auto& name : names) {
    if (name.find('\\') != std::string::npos) return std::unexpected(Error{error_code::invalid_name});
  }
  char letter = host_root_letter;
  std::size_t matched = 0;
  for (char candidate = 'A'; candidate <= 'Z'; ++candidate) {
    if (candidate == host_root_letter) continue;
    auto entry = read_drive_entry(candidate);
    if (!entry) continue;
    for (const auto& spelling : root_spellings(entry->root)) {
      if (spelling.size() > matched && starts_with_components(names, spelling)) {
        letter = candidate;
        matched = spelling.size();
      }
    }
  }
  std::string text{letter, ':', '\\'};
  for (std::size_t index = matched; index < names.size(); ++index) {
    if (index > matched) text += '\\';
    text += names[index];
  }
  return text;
}

}  // namespace velmora::win
