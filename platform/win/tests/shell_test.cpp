#include "velmora/win/shell.hpp"

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace velmora::win {
namespace {

using testing::LineFifo;
using testing::ScopedVariable;
using testing::TemporaryFolder;

constexpr std::chrono::milliseconds no_launch_wait{300};

// The desktop's default handler for web addresses and folders is a fake that writes the address
// it was given into a FIFO. It is set up through the user's own XDG folders before GIO first
// reads them.
class ShellOpenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TemporaryFolder>();
    const auto& root = folder_->host();
    std::filesystem::create_directories(root / "data" / "applications");
    std::filesystem::create_directories(root / "config");
    testing::write_script(root / "fake-handler", "echo \"$1\" > '" + handled_path().string() + "'");
    std::ofstream(root / "data" / "applications" / "velmora-fake-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake handler\nExec=" << (root / "fake-handler").string()
        << " %u\nMimeType=x-scheme-handler/https;inode/directory;\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=velmora-fake-handler.desktop\n"
        << "inode/directory=velmora-fake-handler.desktop\n";
    data_home_ = std::make_unique<ScopedVariable>("XDG_DATA_HOME", (root / "data").string());
    config_home_ = std::make_unique<ScopedVariable>("XDG_CONFIG_HOME", (root / "config").string());
  }

  static void TearDownTestSuite() {
    config_home_.reset();
    data_home_.reset();
    folder_.reset();
  }

  static std::filesystem::path handled_path() { return folder_->host() / "handled"; }

  static std::unique_ptr<TemporaryFolder> folder_;
  static std::unique_ptr<ScopedVariable> data_home_;
  static std::unique_ptr<ScopedVariable> config_home_;
};

std::unique_ptr<TemporaryFolder> ShellOpenTest::folder_;
std::unique_ptr<ScopedVariable> ShellOpenTest::data_home_;
std::unique_ptr<ScopedVariable> ShellOpenTest::config_home_;

TEST_F(ShellOpenTest, a_url_goes_to_the_default_handler) {
  LineFifo handled(handled_path());
  const std::string address = "https://service.example/oauth2/oauth/authorize?client_id=ferrowind-mount&state=x";
  EXPECT_GT(shell_open(address, ShellVerb::default_verb), shell_success_threshold);
  EXPECT_EQ(handled.read_line(), address);
}

TEST_F(ShellOpenTest, explore_opens_the_host_folder_of_a_windows_path) {
  LineFifo handled(handled_path());
  std::filesystem::create_directories(folder_->host() / "drive root");
  EXPECT_GT(shell_open(folder_->windows("drive root") + "\\", ShellVerb::explore), shell_success_threshold);
  // GIO hands a local folder's address to the handler as its path.
  EXPECT_EQ(handled.read_line(), (folder_->host() / "drive root").string());
}

TEST_F(ShellOpenTest, failures_answer_32_or_less_and_start_nothing) {
  LineFifo handled(handled_path());
  EXPECT_LE(shell_open(folder_->windows("missing"), ShellVerb::explore), shell_success_threshold);
  EXPECT_LE(shell_open(R"(Q:\)", ShellVerb::explore), shell_success_threshold);
  EXPECT_LE(shell_open("velmora-unhandled-scheme:x", ShellVerb::default_verb), shell_success_threshold);
  EXPECT_LE(shell_open("not an address", ShellVerb::default_verb), shell_success_threshold);
  EXPECT_EQ(handled.read_line(no_launch_wait), std::nullopt);
}

}  // namespace
}  // namespace velmora::win
