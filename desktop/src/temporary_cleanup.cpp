#include "temporary_cleanup.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "velmora/win/files.hpp"
#include "velmora/win/paths.hpp"

namespace velmora::desktop {
namespace {

// What a session folder looks like to the clean-up.
constexpr std::size_t session_name_length = 32;
constexpr std::string_view active_marker_name = ".active";  // held open by a running session
constexpr std::string_view cache_folder_name = "cache";
constexpr std::string_view mount_lock_name = ".mount-lock";  // inside "cache", held while in use
constexpr std::string_view files_folder_name = "files";      // the session's working files

// Why the work on one session folder stops early: the folder is kept, or the pass over the root
// fails.
enum class Stop { keep, fail };

template <typename T = void>
using Step = std::expected<T, Stop>;

std::unexpected<Stop> keep() { return std::unexpected(Stop::keep); }
std::unexpected<Stop> fail() { return std::unexpected(Stop::fail); }

// Neither a link, a junction, a mounted folder nor another reparse point.
bool is_plain_folder(const win::FileInfo& info) { return info.directory && !info.reparse_point; }
bool is_plain_file(const win::FileInfo& info) { return !info.directory && !info.reparse_point; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_session_name(std::string_view name) {
  return name.size() == session_name_length && std::ranges::all_of(name, is_hex_digit);
}

// "In use" for an open or a removal: a sharing or lock violation.
Stop in_use_or_fail(const win::Error& error) { return error.in_use() ? Stop::keep : Stop::fail; }

// Opens the file with no sharing and closes it at once: kept when another process holds it.
Step<> ensure_unused(const std::string& path) {
  auto held = win::open_exclusive(path, win::ExclusiveDisposition::open_existing);
  if (!held) return std::unexpected(in_use_or_fail(held.error()));
  return {};
}

// The entry's own attributes (a link not followed), kept unless `plain` accepts them.
Step<> require(const std::string& path, bool (*plain)(const win::FileInfo&)) {
  auto info = win::link_info(path);
  if (!info) return fail();
  if (!plain(*info)) return keep();
  return {};
}

// The session's marker held open with no sharing, none when there is no marker. A marker that
// another process holds makes the session live.
Step<std::optional<win::File>> hold_active_marker(const std::string& folder) {
  const std::string marker = win::join_path(folder, active_marker_name);
  auto info = win::link_info(marker);
  if (!info) {
    if (info.error().not_found()) return std::optional<win::File>();
    return fail();
  }
  if (!is_plain_file(*info)) return keep();
  auto held = win::open_exclusive(marker, win::ExclusiveDisposition::open_existing);
  if (!held) return std::unexpected(in_use_or_fail(held.error()));
  return std::optional<win::File>(std::move(*held));
}

// The names a session folder holds, kept when any is not one of the three it may hold.
Step<std::vector<std::string>> list_session_folder(const std::string& folder) {
  auto entries = win::list_folder(folder);
  if (!entries) return fail();
  std::vector<std::string> names;
  for (auto& entry : *entries) {
    if (entry.name != active_marker_name && entry.name != cache_folder_name && entry.name != files_folder_name) {
      return keep();
    }
    names.push_back(std::move(entry.name));
  }
  return names;
}

// "files" goes only when it is empty and not in use.
Step<> remove_files_folder(const std::string& folder) {
  const std::string files = win::join_path(folder, files_folder_name);
  if (auto plain = require(files, is_plain_folder); !plain) return plain;
  auto removed = win::remove_empty_folder(files);
  if (removed) return {};
  if (removed.error().in_use() || removed.error().code == win::error_code::dir_not_empty) return keep();
  return fail();
}

// "cache" may hold only its lock file, which goes first unless the cache is in use.
Step<> remove_cache_folder(const std::string& folder) {
  const std::string cache = win::join_path(folder, cache_folder_name);
  if (auto plain = require(cache, is_plain_folder); !plain) return plain;
  auto entries = win::list_folder(cache);
  if (!entries) return fail();
  const std::string lock = win::join_path(cache, mount_lock_name);
  for (const auto& entry : *entries) {
    // The name first, so that no path is built from a name this clean-up does not know.
    if (entry.name != mount_lock_name) return keep();
    if (auto plain = require(lock, is_plain_file); !plain) return plain;
  }
  if (!entries->empty()) {
    if (auto unused = ensure_unused(lock); !unused) return unused;
    if (!win::delete_file(lock)) return fail();
  }
  if (!win::remove_empty_folder(cache)) return fail();
  return {};
}

// Removes one session folder, in the fixed order: liveness, "files", "cache", the marker, the
// folder itself. A live session never loses its marker; one with working files keeps everything.
Step<> remove_session_folder(const std::string& canonical_root, const std::string& folder) {
  if (auto plain = require(folder, is_plain_folder); !plain) return plain;
  auto canonical = win::canonical_path(folder);
  if (!canonical) return fail();
  if (!win::path_starts_with(*canonical, canonical_root)) return keep();

  auto marker = hold_active_marker(folder);
  if (!marker) return std::unexpected(marker.error());
  auto names = list_session_folder(folder);
  if (!names) return std::unexpected(names.error());
  const auto holds = [&names](std::string_view name) { return std::ranges::find(*names, name) != names->end(); };

  if (holds(files_folder_name)) {
    if (auto removed = remove_files_folder(folder); !removed) return removed;
  }
  if (holds(cache_folder_name)) {
    if (auto removed = remove_cache_folder(folder); !removed) return removed;
  }
  marker->reset();
  if (holds(active_marker_name) && !win::delete_file(win::join_path(folder, active_marker_name))) return fail();
  if (!win::remove_empty_folder(folder)) return fail();
  return {};
}

}  // namespace

std::expected<bool, std::string> cleanup_stale_temporary_sessions(std::string_view root) {
  const auto failure = [] { return std::unexpected(std::string(cleanup_failed_text)); };
  auto info = win::link_info(root);
  if (!info) {
    if (info.error().not_found()) return false;
    return failure();
  }
  if (!is_plain_folder(*info)) return true;  // nothing inside is touched

  auto canonical_root = win::canonical_path(root);
  if (!canonical_root) return failure();
  auto entries = win::list_folder(root);
  if (!entries) return failure();

  bool left_behind = false;
  for (const auto& entry : *entries) {
    if (!is_session_name(entry.name)) {
      left_behind = true;
      continue;
    }
    auto removed = remove_session_folder(*canonical_root, win::join_path(root, entry.name));
    if (removed) continue;
    if (removed.error() == Stop::fail) return failure();
    left_behind = true;
  }
  return left_behind;
}

}  // namespace velmora::desktop
