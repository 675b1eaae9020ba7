// The user's preferences: the `Settings` record, settings.json in the data folder (reader
// `load_settings`, writer `write_settings`) and the form the page receives in the snapshot.
// Start-up loads and rewrites the file; the commands that change settings write it whole.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::desktop {

inline constexpr std::string_view settings_file_name = "settings.json";
inline constexpr std::string_view settings_next_file_name = "settings.next";
// settings.json is read only up to this size; a larger file cannot be read.
inline constexpr std::uint64_t settings_file_size_limit = 1024 * 1024;

// Fields in the declared order of the positional JSON form.
struct Settings {
  std::string cache_directory;  // Windows-form path; checked when used, not when loaded
  std::string drive;            // such as "M:"
  bool read_only = false;
  std::string device_id;  // accepted on read, never written nor sent to the page
  bool start_with_windows = true;
  bool auto_mount = true;
  std::optional<std::string> last_server;
  bool onboarding_complete = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// What is used when settings.json does not exist: the cache folder is `data_dir`\cache.
Settings default_settings(std::string_view data_dir);

// Reads `data_dir`\settings.json; the defaults when its metadata cannot be read (absent, say).
// Errors: "Cannot read settings.", "Settings are invalid. Restore settings.json or rename it to
// reset settings.".
std::expected<Settings, std::string> load_settings(std::string_view data_dir);

// Writes the whole record through settings.next moved over settings.json. Errors: "Cannot create
// settings directory.", "Cannot save settings.", "Cannot encode settings.", "Cannot replace
// settings.". settings.json is unchanged after any failure.
std::expected<void, std::string> write_settings(std::string_view data_dir, const Settings& settings);

// The page's form: the seven written keys in the written order, without `deviceId`.
nlohmann::ordered_json settings_page_form(const Settings& settings);

}  // namespace velmora::desktop
