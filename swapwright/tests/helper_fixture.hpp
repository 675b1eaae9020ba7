// What the helper's tests share: an update folder with a stand-in installer and an installation
// folder with a stand-in VelmoraMount.exe.
#pragma once

#include <gtest/gtest.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "test_support.hpp"

namespace velmora::swapwright::testing {

namespace fs = std::filesystem;

// The path as this side starts a program by (on Windows its UTF-8 text).
inline std::string program_path(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

inline std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

class HelperFixture : public ::testing::Test {
 protected:
  HelperFixture() {
    fs::create_directories(update_folder());
    fs::create_directories(installation_folder());
  }

  [[nodiscard]] fs::path update_folder() const { return folder_.host() / "Updates" / "0f8fad5b-d9cb-469f-a165-70867728950e"; }
  [[nodiscard]] fs::path installation_folder() const { return folder_.host() / "Apps"; }
  [[nodiscard]] std::string windows_update_folder() const {
    return folder_.windows("Updates\\0f8fad5b-d9cb-469f-a165-70867728950e");
  }
  [[nodiscard]] std::string windows_installation_folder() const { return folder_.windows("Apps"); }
  [[nodiscard]] std::string desktop_executable() const { return folder_.windows("Apps\\VelmoraMount.exe"); }

  // package.exe in the update folder, ending with this exit code.
  void place_installer(int exit_code) const {
    place_recording_program(update_folder() / "package.exe");
    std::ofstream(update_folder() / "package.exe.exit-code") << exit_code;
  }
  // VelmoraMount.exe in the installation folder; its arguments reach the returned FIFO.
  [[nodiscard]] win::testing::LineFifo place_desktop() const {
    place_recording_program(installation_folder() / "VelmoraMount.exe");
    return win::testing::LineFifo(installation_folder() / "VelmoraMount.exe.arguments");
  }

  // The installer's arguments, each followed by "|"; none when it never ran.
  [[nodiscard]] std::optional<std::string> installer_arguments() const {
    auto record = read_text(update_folder() / "package.exe.arguments");
    if (record && record->ends_with('\n')) record->pop_back();
    return record;
  }
  [[nodiscard]] std::optional<std::string> result() const { return read_text(update_folder() / "result.txt"); }

  win::testing::TemporaryFolder folder_;

 private:
  // Placed once: a stand-in that still runs cannot be overwritten.
  static void place_recording_program(const fs::path& path) {
    fs::copy_file(SWAPWRIGHT_RECORDING_PROGRAM, path, fs::copy_options::skip_existing);
  }
};

}  // namespace velmora::swapwright::testing
