// A folder of the harness's own under the temporary folder (TMPDIR), removed when the process
// ends normally. Harnesses of readers that take their input from a file write it here, and the
// ones that map drive letters get a drive table of their own instead of the user's.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmora::fuzz {

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The process's drive table folder, named in VELMORA_DRIVES_DIR on first use; empty until a
// harness writes entries.
inline const ScratchFolder& drive_table_folder() {
  static const ScratchFolder folder;
  static const bool named = ::setenv("VELMORA_DRIVES_DIR", folder.path().c_str(), 1) == 0;
  if (!named) std::abort();
  return folder;
}

}  // namespace velmora::fuzz
