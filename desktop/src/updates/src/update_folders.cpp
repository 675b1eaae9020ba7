#include "velmora/desktop/outcome.hpp"
#include "velmora/desktop/updates/update_folders.hpp"

#include "velmora/text/utf8.hpp"
#include "velmora/win/folder.hpp"
#include "velmora/win/paths.hpp"
#include "velmora/win/random.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view product_folder_name = "Ferrowind Mount";
constexpr std::string_view updates_folder_name = "Updates";

// Everything remove_update_folder may delete inside a folder, in the order it deletes them.
constexpr std::string_view known_file_names[] = {installer_file_name, helper_file_name, runtime_library_names[0],
                                                 runtime_library_names[1], result_file_name};

// Step 4 of preparing: the root with its parents, then the folder itself created new and held, so
// that nothing put in its place or planted in it is ever written through.
std::optional<win::Folder> create_update_folder(const std::string& root, std::string_view name) {
  if (!win::create_folders(root)) return std::nullopt;
  auto root_folder = win::Folder::open_resolved(root);
  if (!root_folder) return std::nullopt;
  auto folder = root_folder->create_folder(name);
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

// Steps 5 to 7 of preparing: the installer written, the helper and the runtime libraries copied,
// each into a new file made relative to the held folder; a name already taken fails.
bool fill_update_folder(const win::Folder& folder, std::string_view installer, const std::string& executable_folder) {
  auto package = folder.create_new(installer_file_name);
  if (!package || !package->write_all(installer)) return false;
  if (!folder.copy_file(win::join_path(executable_folder, helper_file_name), helper_file_name)) return false;
  for (std::string_view library : runtime_library_names) {
    std::string source = win::join_path(executable_folder, library);
    if (!win::file_info(source)) continue;
    if (!folder.copy_file(source, library)) return false;
  }
  return true;
}

// The name of an update folder directly under the root, none for any other path.
std::optional<std::string> update_folder_name(std::string_view folder, const std::string& root) {
  auto parent = win::parent_path(folder);
  if (!parent || !win::paths_equal(*parent, root)) return std::nullopt;
  // A name that is not Unicode text never parses as a UUID.
  auto name = win::last_name(folder);
  if (!name || !win::parse_uuid(*name)) return std::nullopt;
  return std::string(*name);
}

// Whether the folder still lies directly in the root.
bool still_in(const win::Folder& folder, const win::Folder& root) {
  auto lies_in = folder.lies_in(root);
  return lies_in && *lies_in;
}

// Deletes one known file, held with no sharing from before the look at where the folder lies until
// it is gone, so that no open of it falls between that look and the removal for another process to
// act on: here nothing stops a move of the folder, and what remains is the moment of the removal
// itself. A file another program holds stays; an entry that no hold takes (a link, say) is deleted
// itself. Answers whether the folder still lay in the root.
bool delete_known_file(const win::Folder& root, const win::Folder& folder, std::string_view name) {
  auto held = folder.open_exclusive(name);
  if (!still_in(folder, root)) return false;
  if (held) {
    (void)folder.delete_file(name, std::move(*held));
  } else if (!held.error().in_use() && !held.error().not_found()) {
    (void)folder.delete_file(name);
  }
  return true;
}

// Deletes the known files relative to the folders opened once: a link, junction or mounted folder
// in its place is never entered, and a folder moved out of the root while held keeps everything.
// Answers whether the folder still lies in the root after the last.
bool delete_known_files(const win::Folder& root, std::string_view name) {
  auto folder = root.open_folder(name);
  if (!folder) return false;
  for (std::string_view file : known_file_names) {
    if (!delete_known_file(root, *folder, file)) return false;
  }
  return still_in(*folder, root);
}

// The folder is let go before it is removed: on Windows, where it is held without delete sharing,
// nothing could remove it while it is held.
void remove_known_files(const win::Folder& root, std::string_view name) {
  if (delete_known_files(root, name)) (void)root.remove_empty_folder(name);
}

// Removes the entry `name` of the held root when it is named as an update folder is.
void remove_update_folder_named(const win::Folder& root, std::string_view name) {
  if (win::parse_uuid(name)) remove_known_files(root, name);
}

// A result as read: its text and the time of its file.
struct InstallResult {
  std::string text;
  win::FileTime time;
};

// result.txt of a folder as UTF-8 text with its time; none when it cannot be read or is not UTF-8,
// or when the entry is no plain folder. The folder and the file are each opened as themselves,
// relative to the root held open: nothing is read through a link, junction or mounted folder or
// file, which may lead to a file system that never answers, even one put in place of what the
// listing showed.
std::optional<InstallResult> read_result(const win::Folder& root, const win::FolderEntry& entry) {
  if (!entry.info.directory || entry.info.reparse_point) return std::nullopt;
  auto folder = root.open_folder(entry.name);
  if (!folder) return std::nullopt;
  auto bytes = folder->read_file(result_file_name);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  auto info = folder->entry_info(result_file_name);
  return InstallResult{std::move(*bytes), info ? info->last_write : win::FileTime{}};
}

}  // namespace

std::expected<std::string, std::string> updates_root(const win::Environment& environment) {
  auto local_app_data = win::local_app_data_variable(environment);
  if (!local_app_data) return failure(local_app_data_missing_text);
  return win::join_path(win::join_path(*local_app_data, product_folder_name), updates_folder_name);
}

std::expected<std::string, std::string> prepare_update_folder(std::string_view installer,
                                                              const win::Environment& environment) {
  auto root = updates_root(environment);
  if (!root) return failure(root.error());
  const std::string name = win::new_uuid_v4();
  std::string folder = win::join_path(*root, name);
  auto executable = environment.executable_path();
  if (!executable) return failure(installed_application_missing_text);
  auto executable_folder = win::parent_path(*executable);
  if (!executable_folder) return failure(installed_application_missing_text);
  auto held = create_update_folder(*root, name);
  if (!held) return failure(update_folder_not_created_text);
  const bool filled = fill_update_folder(*held, installer, *executable_folder);
  held.reset();  // the removal opens the folder afresh
  if (!filled) {
    remove_update_folder(folder, environment);
    return failure(update_not_prepared_text);
  }
  return folder;
}

void remove_update_folder(std::string_view folder, const win::Environment& environment) {
  auto root = updates_root(environment);
  if (!root) return;
  auto name = update_folder_name(folder, *root);
  if (!name) return;
  // The root as preparing opens it: a root that is a link is where the folders were made.
  auto root_folder = win::Folder::open_resolved(*root);
  if (!root_folder) return;
  remove_known_files(*root_folder, *name);
}

std::optional<std::string> collect_update_results(const win::Environment& environment, win::FileTime now) {
  auto root = updates_root(environment);
  if (!root) return std::nullopt;
  // The root as preparing opens it, once, and listed from the handle; what lies in it is never
  // read through a link, junction or mounted folder.
  auto root_folder = win::Folder::open_resolved(*root);
  if (!root_folder) return std::nullopt;
  auto entries = root_folder->list();
  if (!entries) return std::nullopt;
  std::optional<InstallResult> newest;
  for (const auto& entry : *entries) {
    auto result = read_result(*root_folder, entry);
    if (!result) {
      // Compared without subtracting the entry's time, which may lie at the clock's very end; a
      // time in the future never reaches the limit.
      if (entry.info.last_write <= now - stale_update_folder_age) remove_update_folder_named(*root_folder, entry.name);
      continue;
    }
    if (!newest || result->time > newest->time) newest = std::move(*result);
    remove_update_folder_named(*root_folder, entry.name);
  }
  if (!newest) return std::nullopt;
  return std::move(newest->text);
}

std::optional<std::string> collect_update_results(const win::Environment& environment) {
  return collect_update_results(environment, std::chrono::system_clock::now());
}

}  // namespace velmora::desktop
