// The clean-up of finished temporary-session folders under one root folder. A session folder goes
// only when it is provably abandoned and holds no working files: nothing is deleted recursively,
// no link is followed, nothing outside the root is touched, and whatever is live, in use or not
// recognised is kept. Used by the temporary sessions' sweep.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::desktop {

inline constexpr std::string_view cleanup_failed_text =
    "Could not clean up temporary session files. Their contents have been kept where possible.";

// Removes the abandoned session folders directly under `root` (a Windows-form path). Answers
// whether anything was left behind (an entry kept, or a root that is not a plain folder; a
// missing root leaves nothing), or `cleanup_failed_text` at the first I/O failure, with what was
// already removed staying removed. Blocks for the duration of the file operations.
std::expected<bool, std::string> cleanup_stale_temporary_sessions(std::string_view root);

// The same, calling `before_removals` with each session folder's name once it has been opened
// and checked and before anything in it is removed: a seam for tests that move it meanwhile.
std::expected<bool, std::string> cleanup_stale_temporary_sessions(
    std::string_view root, const std::function<void(std::string_view name)>& before_removals);

}  // namespace velmora::desktop
