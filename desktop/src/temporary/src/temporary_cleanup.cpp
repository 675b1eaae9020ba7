#include "velmora/desktop/temporary/temporary_cleanup.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "velmora/win/files.hpp"
#include "velmora/win/folder.hpp"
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

// Checked just before each removal: a folder another process has moved (or exchanged) out of
// `parent` since it was opened would take the removal outside, so it is kept. On Windows a held
// folder cannot be moved at all. Here nothing stops the move, and what remains is the moment
// between this look and the removal that follows it: the marker and the lock file go while the
// clean-up still holds them, so that no open of theirs falls into it for another process to act
// on, and a folder moved away in that moment loses only the one entry being removed, which the
// clean-up has inspected: its marker, the cache's lock file or an empty folder.
Step<> still_in(const win::Folder& folder, const win::Folder& parent) {
  auto inside = folder.lies_in(parent);
  if (!inside) return fail();
  if (!*inside) return keep();
  return {};
}

// A child folder of `parent`, opened without following a link, junction or mounted folder in its
// place: those, and anything else that is not a plain folder, are kept.
Step<win::Folder> open_plain_folder(const win::Folder& parent, std::string_view name) {
  auto folder = parent.open_folder(name);
  if (folder) return std::move(*folder);
  if (folder.error().code == win::error_code::directory_invalid) return keep();
  return fail();
}

// Holds the file with no sharing: kept when another process holds it.
Step<win::File> hold_unused(const win::Folder& folder, std::string_view name) {
  auto held = folder.open_exclusive(name);
  if (!held) return std::unexpected(in_use_or_fail(held.error()));
  return std::move(*held);
}

// The entry's own attributes (a link not followed), kept unless `plain` accepts them.
Step<> require(const win::Folder& folder, std::string_view name, bool (*plain)(const win::FileInfo&)) {
  auto info = folder.entry_info(name);
  if (!info) return fail();
  if (!plain(*info)) return keep();
  return {};
}

// The session's marker held open with no sharing, none when there is no marker. A marker that
// another process holds makes the session live.
Step<std::optional<win::File>> hold_active_marker(const win::Folder& session) {
  auto info = session.entry_info(active_marker_name);
  if (!info) {
    if (info.error().not_found()) return std::optional<win::File>();
    return fail();
  }
  if (!is_plain_file(*info)) return keep();
  auto held = session.open_exclusive(active_marker_name);
  if (!held) return std::unexpected(in_use_or_fail(held.error()));
  return std::optional<win::File>(std::move(*held));
}

// The names a session folder holds, kept when any is not one of the three it may hold.
Step<std::vector<std::string>> list_session_folder(const win::Folder& session) {
  auto entries = session.list();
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
Step<> remove_files_folder(const win::Folder& root, const win::Folder& session) {
  if (auto plain = require(session, files_folder_name, is_plain_folder); !plain) return plain;
  if (auto inside = still_in(session, root); !inside) return inside;
  auto removed = session.remove_empty_folder(files_folder_name);
  if (removed) return {};
  if (removed.error().in_use() || removed.error().code == win::error_code::dir_not_empty) return keep();
  return fail();
}

// "cache" may hold only its lock file, which goes unless the cache is in use.
Step<> empty_cache_folder(const win::Folder& root, const win::Folder& session) {
  auto cache = open_plain_folder(session, cache_folder_name);
  if (!cache) return std::unexpected(cache.error());
  auto entries = cache->list();
  if (!entries) return fail();
  for (const auto& entry : *entries) {
    // The name first, so that nothing is looked at that this clean-up does not know.
    if (entry.name != mount_lock_name) return keep();
    if (auto plain = require(*cache, mount_lock_name, is_plain_file); !plain) return plain;
  }
  if (!entries->empty()) {
    auto lock = hold_unused(*cache, mount_lock_name);
    if (!lock) return std::unexpected(lock.error());
    if (auto inside = still_in(*cache, session); !inside) return inside;
    if (auto inside = still_in(session, root); !inside) return inside;
    if (!cache->delete_file(mount_lock_name, std::move(*lock))) return fail();
  }
  return {};
}

// A folder is let go before it is removed: on Windows, where it is held without delete sharing,
// nothing could remove it while it is held.
Step<> remove_cache_folder(const win::Folder& root, const win::Folder& session) {
  if (auto emptied = empty_cache_folder(root, session); !emptied) return emptied;
  if (auto inside = still_in(session, root); !inside) return inside;
  if (!session.remove_empty_folder(cache_folder_name)) return fail();
  return {};
}

// Empties one session folder, in the fixed order: liveness, "files", "cache", the marker. A live
// session never loses its marker; one with working files keeps everything. The folder is opened
// once, without following a link in its place, and every step works inside what was opened, so
// that a folder swapped for a link meanwhile never leads out of the root. It ends with the look at
// where the folder lies that its removal needs.
Step<> empty_session_folder(const win::Folder& root, const std::string& canonical_root, std::string_view name,
                            const std::function<void(std::string_view)>& before_removals) {
  auto session = open_plain_folder(root, name);
  if (!session) return std::unexpected(session.error());
  auto canonical = session->canonical_path();
  if (!canonical) return fail();
  if (!win::path_starts_with(*canonical, canonical_root)) return keep();

  auto marker = hold_active_marker(*session);
  if (!marker) return std::unexpected(marker.error());
  auto names = list_session_folder(*session);
  if (!names) return std::unexpected(names.error());
  const auto holds = [&names](std::string_view entry) { return std::ranges::find(*names, entry) != names->end(); };
  if (before_removals) before_removals(name);

  if (holds(files_folder_name)) {
    if (auto removed = remove_files_folder(root, *session); !removed) return removed;
  }
  if (holds(cache_folder_name)) {
    if (auto removed = remove_cache_folder(root, *session); !removed) return removed;
  }
  if (auto inside = still_in(*session, root); !inside) return inside;
  if (holds(active_marker_name)) {
    auto deleted = *marker ? session->delete_file(active_marker_name, std::move(**marker))
                           : session->delete_file(active_marker_name);
    if (!deleted) return fail();
  }
  marker->reset();
  return still_in(*session, root);
}

// Removes one session folder once it is empty, let go first as the cache is.
Step<> remove_session_folder(const win::Folder& root, const std::string& canonical_root, std::string_view name,
                             const std::function<void(std::string_view)>& before_removals) {
  if (auto emptied = empty_session_folder(root, canonical_root, name, before_removals); !emptied) return emptied;
  if (!root.remove_empty_folder(name)) return fail();
  return {};
}

}  // namespace

std::expected<bool, std::string> cleanup_stale_temporary_sessions(std::string_view root) {
  return cleanup_stale_temporary_sessions(root, {});
}

std::expected<bool, std::string> cleanup_stale_temporary_sessions(
    std::string_view root, const std::function<void(std::string_view name)>& before_removals) {
  const auto failure = [] { return std::unexpected(std::string(cleanup_failed_text)); };
  // The root too is opened once, never through a link, junction or mounted folder.
  auto folder = win::Folder::open(root);
  if (!folder) {
    if (folder.error().not_found()) return false;
    if (folder.error().code == win::error_code::directory_invalid) return true;  // nothing inside is touched
    return failure();
  }

  auto canonical_root = folder->canonical_path();
  if (!canonical_root) return failure();
  auto entries = folder->list();
  if (!entries) return failure();

  bool left_behind = false;
  for (const auto& entry : *entries) {
    if (!is_session_name(entry.name)) {
      left_behind = true;
      continue;
    }
    auto removed = remove_session_folder(*folder, *canonical_root, entry.name, before_removals);
    if (removed) continue;
    if (removed.error() == Stop::fail) return failure();
    left_behind = true;
  }
  return left_behind;
}

}  // namespace velmora::desktop
