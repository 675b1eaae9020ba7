/*
 * Turns the settings record into JSON text and back, and keeps it as one file in the data folder.
 * Loading starts from the defaults and lays the file's members over them, so an absent optional
 * member keeps its default, while a file that cannot be read or parsed is an error and not a
 * silent reset. Saving writes the whole text to a second file and then moves that over the real
 * one. The form for the page carries the same seven keys as the file; deviceId is accepted on
 * reading but appears in neither output.
 */
#include "velmora/desktop/settings/settings.hpp"

#include <array>
#include <utility>

#include "velmora/desktop/outcome.hpp"
#include "velmora/text/utf8.hpp"
#include "velmora/json/record_reader.hpp"
#include "velmora/win/files.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view read_failed_text = "Cannot read settings.";
constexpr std::string_view invalid_text =
    "Settings are invalid. Restore settings.json or rename it to reset settings.";
constexpr std::string_view create_folder_failed_text = "Cannot create settings directory.";
constexpr std::string_view save_failed_text = "Cannot save settings.";
constexpr std::string_view encode_failed_text = "Cannot encode settings.";
constexpr std::string_view replace_failed_text = "Cannot replace settings.";

constexpr std::string_view default_cache_folder_name = "cache";
constexpr std::string_view default_drive = "M:";

// The declared order; the first three are required.
constexpr std::array<std::string_view, 8> field_names = {
    "cacheDirectory", "drive",     "readOnly",   "deviceId",
    "startWithWindows", "autoMount", "lastServer", "onboardingComplete"};
constexpr std::size_t required_fields = 3;

// Reads one member into `field` when it is present; false when its type is wrong.
template <class T, class Reader>
bool read_member(const json::Value* member, T& field, Reader read) {
  // Absence counts as success and leaves the field at the value it came in with, here the default.
  if (member == nullptr) return true;
  auto value = read(*member);
  if (!value) return false;
  field = std::move(*value);
  return true;
}

// Works on its own copy of the starting settings, so a member of the wrong type discards a
// half-filled record and the caller sees none of it. A record with only cacheDirectory, drive and
// readOnly comes back with the starting autoMount unchanged.
std::optional<Settings> parse_settings(std::string_view text, Settings settings) {
  const auto document = json::parse_document(text);
  if (!document) return std::nullopt;
  const auto members = json::record_members(*document, field_names, required_fields);
  if (!members) return std::nullopt;
  const auto& m = *members;
  // The indexes follow field_names, so reordering that array means changing these lines too.
  const bool read = read_member(m[0], settings.cache_directory, json::read_text) &&
                    read_member(m[1], settings.drive, json::read_text) &&
                    read_member(m[2], settings.read_only, json::read_bool) &&
                    read_member(m[3], settings.device_id, json::read_text) &&
                    read_member(m[4], settings.start_with_windows, json::read_bool) &&
                    read_member(m[5], settings.auto_mount, json::read_bool) &&
                    read_member(m[6], settings.last_server, json::read_optional_text) &&
                    read_member(m[7], settings.onboarding_complete, json::read_bool);
  if (!read) return std::nullopt;
  return settings;
}

std::string json_string(std::string_view text) { return nlohmann::json(text).dump(); }
std::string_view json_bool(bool value) { return value ? "true" : "false"; }

// The written form: two-space indent, the seven keys in order, no line break after "}".
std::optional<std::string> encode_settings_file(const Settings& settings) {
  // dump() throws on text that is not valid UTF-8, so the texts that go through json_string are
  // checked first and bad text becomes an empty result. The device id is not written and so needs
  // no check.
  const bool encodable = text::is_valid_utf8(settings.cache_directory) && text::is_valid_utf8(settings.drive) &&
                         text::is_valid_utf8(settings.last_server.value_or(""));
  if (!encodable) return std::nullopt;
  std::string text = "{\n";
  text += "  \"cacheDirectory\": " + json_string(settings.cache_directory) + ",\n";
  text += "  \"drive\": " + json_string(settings.drive) + ",\n";
  text += "  \"readOnly\": " + std::string(json_bool(settings.read_only)) + ",\n";
  text += "  \"startWithWindows\": " + std::string(json_bool(settings.start_with_windows)) + ",\n";
  text += "  \"autoMount\": " + std::string(json_bool(settings.auto_mount)) + ",\n";
  // No server is written as a bare null, which keeps it distinct from an empty name in the file.
  text += "  \"lastServer\": " +
          (settings.last_server ? json_string(*settings.last_server) : std::string("null")) + ",\n";
  text += "  \"onboardingComplete\": " + std::string(json_bool(settings.onboarding_complete)) + "\n";
  text += "}";
  return text;
}

}  // namespace

Settings default_settings(std::string_view data_dir) {
  Settings settings;
  // Derived from data_dir, so the default cache moves with the data folder. Members not set in
  // this function keep the initial values of Settings itself.
  settings.cache_directory = win::join_path(data_dir, default_cache_folder_name);
  settings.drive = default_drive;
  return settings;
}

std::expected<Settings, std::string> load_settings(std::string_view data_dir) {
  const auto path = win::join_path(data_dir, settings_file_name);
  // With nothing found at the path the defaults are returned and no file is created. Renaming the
  // file, as invalid_text suggests, leads here.
  if (!win::file_info(path)) return default_settings(data_dir);
  const auto text = win::read_file(path, settings_file_size_limit);
  if (!text) return failure(read_failed_text);
  auto settings = parse_settings(*text, default_settings(data_dir));
  if (!settings) return failure(invalid_text);
  return std::move(*settings);
}

std::expected<void, std::string> write_settings(std::string_view data_dir, const Settings& settings) {
  if (!win::create_folders(data_dir, win::Access::owner_only)) return failure(create_folder_failed_text);
  const auto next_path = win::join_path(data_dir, settings_next_file_name);
  {
    // The real settings file is not touched before the move, so a failure in this block leaves it
    // as it was, and the next save truncates what remains in the second file. The block also ends
    // the file object's lifetime before that file is moved.
    auto file = win::create_or_truncate(next_path);
    if (!file) return failure(save_failed_text);
    const auto text = encode_settings_file(settings);
    if (!text) return failure(encode_failed_text);
    // Flushed before the move makes this content the settings file; in the other order a power
    // loss could leave the final name on incomplete content.
    if (!file->write_all(*text) || !file->flush()) return failure(save_failed_text);
  }
  // Written through, so that after a power loss the data folder does not hold an older file.
  const auto settings_path = win::join_path(data_dir, settings_file_name);
  if (!win::move_replacing(next_path, settings_path, win::MoveDurability::write_through)) {
    return failure(replace_failed_text);
  }
  return {};
}

// Built as ordered_json because the plain json type sorts its keys, while this one keeps the order
// of assignment.
nlohmann::ordered_json settings_page_form(const Settings& settings) {
  nlohmann::ordered_json form;
  form["cacheDirectory"] = settings.cache_directory;
  form["drive"] = settings.drive;
  form["readOnly"] = settings.read_only;
  form["startWithWindows"] = settings.start_with_windows;
  form["autoMount"] = settings.auto_mount;
  form["lastServer"] = settings.last_server ? nlohmann::ordered_json(*settings.last_server) : nullptr;
  form["onboardingComplete"] = settings.onboarding_complete;
  return form;
}

}  // namespace velmora::desktop
