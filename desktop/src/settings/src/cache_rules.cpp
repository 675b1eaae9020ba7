#include "velmora/desktop/settings/cache_rules.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "velmora/desktop/account/server_rules.hpp"
#include "velmora/desktop/outcome.hpp"
#include "velmora/text/utf8.hpp"
#include "velmora/win/files.hpp"
#include "velmora/win/folder.hpp"
#include "velmora/win/paths.hpp"
#include "velmora/win/random.hpp"
#include "velmora/win/volumes.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view choose_drive_text = "Choose a drive letter for the mount.";
constexpr std::string_view choose_cache_text = "Choose a local cache folder outside the mounted drive.";
constexpr std::string_view create_cache_failed_text = "Could not create the cache directory.";
constexpr std::string_view resolve_cache_failed_text = "Cannot resolve the cache directory.";
constexpr std::string_view not_local_fixed_text =
    "The cache must be on a local fixed drive, including when using directory links.";
constexpr std::string_view not_writable_text = "The selected cache directory is not writable.";
constexpr std::string_view probe_cleanup_failed_text = "Cannot clean up in the selected cache directory.";
constexpr std::string_view probe_write_failed_text = "Cannot write to the selected cache drive.";
constexpr std::string_view inspect_recovery_failed_text = "Cannot inspect recovery files.";
constexpr std::string_view inspect_previous_cache_failed_text = "Cannot inspect the previous server cache.";
constexpr std::string_view previous_cache_directory_link_text =
    "The previous cache is a directory link. Choose another cache folder.";
constexpr std::string_view previous_cache_linked_text =
    "The previous cache is linked or ambiguous. Choose another cache folder.";
constexpr std::string_view migrate_failed_text = "Cannot migrate the previous server cache. Its files have been kept.";

// The write probe: this prefix and a fresh UUID, holding these bytes; always deleted again.
constexpr std::string_view write_probe_prefix = ".velmora-write-test-";
constexpr std::string_view write_probe_content = "cache check";

constexpr std::string_view recovery_extension = "data";
constexpr std::string_view verbatim_prefix = R"(\\?\)";

// The file-system names of the mount program's own volumes.
constexpr std::array<std::string_view, 2> mount_file_systems = {"Velmora", "Ferrowind"};

char ascii_upper(char byte) { return byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A') : byte; }

bool equal_ignoring_ascii_case(std::string_view left, std::string_view right) {
  return std::ranges::equal(left, right, [](char a, char b) { return ascii_upper(a) == ascii_upper(b); });
}

// Letter and colon, either case.
bool is_drive_setting(std::string_view drive) {
  return drive.size() == 2 && win::drive_letter(drive).has_value();
}

// A path text that starts with a drive letter and ":" on a letter other than the mount's.
bool names_another_drive(std::string_view path, std::string_view drive) {
  return path.size() >= 3 && path[1] == ':' && ascii_upper(path[0]) != ascii_upper(drive[0]);
}

bool is_recovery_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == recovery_extension;
}

bool holds_recovery_files(const std::vector<win::FolderEntry>& entries) {
  return std::ranges::any_of(entries, [](const win::FolderEntry& entry) { return is_recovery_file_name(entry.name); });
}

// Steps 5 to 8 of the migration, on the earlier folder as the held cache folder shows it: its own
// attributes, then the folder itself, opened only while it is still a plain folder, and its
// entries. Returns which folder was inspected.
std::expected<win::FolderIdentity, std::string> inspect_previous_cache(const win::Folder& cache, std::string_view name,
                                                                       std::string_view path) {
  auto own = cache.entry_info(name);
  if (!own) return failure(inspect_previous_cache_failed_text);
  if (own->reparse_point && own->directory && !own->name_surrogate) return failure(previous_cache_directory_link_text);
  if (own->reparse_point || !own->directory) return failure(previous_cache_linked_text);
  auto folder = cache.open_folder(name);
  if (!folder) {
    // Linked since it was looked at.
    if (folder.error().code == win::error_code::directory_invalid) return failure(previous_cache_linked_text);
    return failure(inspect_previous_cache_failed_text);
  }
  auto identity = folder->identity();
  if (!identity) return failure(inspect_previous_cache_failed_text);
  auto entries = folder->list();
  if (!entries) return failure(inspect_recovery_failed_text);
  if (holds_recovery_files(*entries)) {
    return std::unexpected("Unsaved edits remain in the previous cache at " + text::to_valid_utf8(path) +
                           ". Recover them before reconnecting this server.");
  }
  return *identity;
}

// Whether the name holds the folder with that identity; a link there is never entered.
bool names_folder(const win::Folder& cache, std::string_view name, const win::FolderIdentity& expected) {
  auto folder = cache.open_folder(name);
  if (!folder) return false;
  auto identity = folder->identity();
  return identity && *identity == expected;
}

// Step 10: the rename takes whatever has the earlier name by then, so it stands only when the new
// name now holds the folder that was inspected; anything else is put back. When the earlier name
// has been taken again meanwhile, a link that was moved is deleted rather than left as the server's
// cache: the link itself, never what it leads to (the deletion refuses a folder).
std::expected<void, std::string> rename_inspected(const win::Folder& cache, std::string_view old_name,
                                                  std::string_view new_name, const win::FolderIdentity& inspected) {
  if (!cache.rename_entry(old_name, new_name)) return failure(migrate_failed_text);
  if (names_folder(cache, new_name, inspected)) return {};
  if (!cache.rename_entry(new_name, old_name)) {
    if (auto moved = cache.entry_info(new_name); moved && moved->reparse_point) (void)cache.delete_file(new_name);
  }
  return failure(previous_cache_linked_text);
}

std::string probe_path(std::string_view cache_directory) {
  return win::join_path(cache_directory, std::string(write_probe_prefix) + win::new_uuid_v4());
}

// Steps 6 to 8: the probe file is created in the folder as the user gave it, written, flushed and
// deleted; a failed deletion outranks a failed write.
std::expected<void, std::string> write_probe(std::string_view cache_directory) {
  const std::string probe = probe_path(cache_directory);
  bool written = false;
  {
    auto file = win::create_new(probe);
    if (!file) return failure(not_writable_text);
    written = file->write_all(write_probe_content) && file->flush();
  }
  if (!win::delete_file(probe)) return failure(probe_cleanup_failed_text);
  if (!written) return failure(probe_write_failed_text);
  return {};
}

}  // namespace

std::expected<void, std::string> validate_settings(const Settings& settings) {
  // 1. The drive: a letter and a colon.
  if (!is_drive_setting(settings.drive)) return failure(choose_drive_text);

  // 2. The cache folder as given: an absolute local path off the mount's drive, without NUL.
  const std::string cache = text::to_valid_utf8(settings.cache_directory);
  if (!win::is_absolute_path(cache) || !names_another_drive(cache, settings.drive) ||
      cache.find('\0') != std::string::npos) {
    return failure(choose_cache_text);
  }

  // 3. Created with its parents.
  if (!win::create_folders(settings.cache_directory)) return failure(create_cache_failed_text);

  // 4. Resolved through links, junctions and substituted drives.
  auto resolved = win::canonical_path(settings.cache_directory);
  if (!resolved) return failure(resolve_cache_failed_text);

  // 5. Where it really lies: a local fixed drive other than the mount's.
  std::string_view final_path = *resolved;
  if (final_path.starts_with(verbatim_prefix)) final_path.remove_prefix(verbatim_prefix.size());
  if (!names_another_drive(final_path, settings.drive) || !is_local_fixed_drive(final_path.substr(0, 3))) {
    return failure(not_local_fixed_text);
  }

  // 6 to 8. The write probe.
  return write_probe(settings.cache_directory);
}

bool is_local_fixed_drive(std::string_view root) {
  if (win::drive_type(root) != win::DriveType::fixed) return false;
  auto file_system = win::volume_file_system_name(root);
  if (!file_system) return false;
  std::string name = text::to_valid_utf8(*file_system);
  while (!name.empty() && name.back() == '\0') name.pop_back();
  return std::ranges::none_of(mount_file_systems,
                              [&name](std::string_view own) { return equal_ignoring_ascii_case(name, own); });
}

std::vector<LocalDrive> list_local_drives() {
  std::vector<LocalDrive> drives;
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    const std::string root{letter, ':', '\\'};
    if (!is_local_fixed_drive(root)) continue;
    auto available = win::free_bytes_available(root);
    if (!available) continue;
    drives.push_back({root, *available});
  }
  return drives;
}

std::expected<bool, std::string> has_recovery_files(std::string_view folder) {
  if (!win::file_info(folder)) return false;
  auto entries = win::list_folder(folder);
  if (!entries) return failure(inspect_recovery_failed_text);
  return holds_recovery_files(*entries);
}

std::expected<void, std::string> migrate_server_cache(std::string_view cache_directory, const Server& server,
                                                      std::string_view server_host_suffix) {
  // 1. The host and id pass the server address rules.
  if (auto address = server_address(server, server_host_suffix); !address) return failure(address.error());

  // 2. The earlier name is the host's first label.
  const std::string_view host = server.host;
  const std::string_view old_name = host.substr(0, host.size() - server_host_suffix.size());
  if (old_name == server.id) return {};

  // 3, 4. Nothing to move when the earlier folder is not there.
  const std::string old_folder = win::join_path(cache_directory, old_name);
  const std::string new_folder = win::join_path(cache_directory, server.id);
  if (!win::file_info(old_folder)) return {};

  // 5 to 8. Only a plain folder without unsaved edits moves, judged and moved relative to the cache
  // folder held open (the folder it leads to, when it is a link).
  auto cache = win::Folder::open_resolved(cache_directory);
  if (!cache) return failure(inspect_previous_cache_failed_text);
  auto inspected = inspect_previous_cache(*cache, old_name, old_folder);
  if (!inspected) return failure(inspected.error());

  // 9, 10. A folder already under the new name is left as it is; otherwise rename.
  if (win::file_info(new_folder)) return {};
  return rename_inspected(*cache, old_name, server.id, *inspected);
}

}  // namespace velmora::desktop
