// A private desktop whose default browser is the fake browser: its own XDG data and configuration
// folders, with the fake browser registered there and trusting the test authority that the
// stand-in service's certificates come from. Made once per test process, before the shell is
// first asked to open anything (the desktop's handler list is read once per process).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velmora/testing/fake_browser.hpp"
#include "velmora/testing/test_authority.hpp"

namespace velmora::desktop::test {

class FakeBrowserDesktop {
 public:
  // `program` is the fake-browser executable; `with_report` makes it write its report line for each
  // address it is given to `report_path()`.
  static std::expected<std::unique_ptr<FakeBrowserDesktop>, std::string> create(const std::filesystem::path& program,
                                                                               bool with_report) {
    auto desktop = std::unique_ptr<FakeBrowserDesktop>(new FakeBrowserDesktop());
    const auto& root = desktop->folder_.host();
    auto authority = velmora::testing::TestAuthority::create(root);
    if (!authority) return std::unexpected(authority.error());
    desktop->authority_.emplace(std::move(*authority));
    std::optional<std::filesystem::path> report_file;
    if (with_report) report_file = desktop->report_path();
    auto installed = velmora::testing::install_fake_browser(root / "data", root / "config",
                                                   {program, desktop->authority_->ca_file(), report_file});
    if (!installed) return std::unexpected(installed.error());
    for (const auto& [name, folder] : {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_DATA_DIRS", "data"},
                                       std::pair{"XDG_CONFIG_HOME", "config"}}) {
      desktop->variables_.emplace_back(std::make_unique<win::testing::ScopedVariable>(name, (root / folder).string()));
    }
    return desktop;
  }

  // The authority a stand-in service must be started with for the fake browser to trust it.
  const velmora::testing::TestAuthority& authority() const { return *authority_; }
  std::filesystem::path report_path() const { return folder_.host() / "browser-report"; }

 private:
  FakeBrowserDesktop() = default;

  win::testing::TemporaryFolder folder_;
  std::optional<velmora::testing::TestAuthority> authority_;
  std::vector<std::unique_ptr<win::testing::ScopedVariable>> variables_;
};

}  // namespace velmora::desktop::test
