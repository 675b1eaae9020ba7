// Watches the renames and flushes of the test process, so that a test can tell whether a file was
// moved into place durably (its folder flushed after the move) and with which permissions it was
// moved. Linking this into a test program puts a recording step in front of the system's rename
// and fsync; every call still reaches the system unchanged.
#pragma once

#include <filesystem>
#include <optional>

#include <sys/types.h>

namespace velmora::win::testing {

// Forgets what was recorded so far.
void start_recording_file_system();

// True when, since recording started, a file was renamed onto `file` and the folder holding it
// was flushed after that.
bool moved_durably(const std::filesystem::path& file);

// The permission bits the file renamed onto `file` last had just before the rename.
std::optional<mode_t> mode_when_moved(const std::filesystem::path& file);

}  // namespace velmora::win::testing
