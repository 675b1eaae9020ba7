// A stand-in for the user's default browser: the program fake-browser, which the tests make the
// desktop's default handler for web addresses through their own XDG folders. Given an address it
// loads it as a browser would: it follows redirects, clicks "approve" on an approval page, and
// ends at the page of the last address (for a sign-in, the loopback callback's page). It writes
// one JSON line of what it saw to its report file:
//   {"visits": [{"address": "<scheme://host:port/path>", "status": 302}, ...],
//    "heading": "<text of the last page's first h1 or h2>", "failure": "<why it stopped early>"}
// Queries are left out of the report, so codes and states never reach it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::testing {

struct FakeBrowserOptions {
  std::filesystem::path program;                 // the fake-browser executable
  std::optional<std::filesystem::path> ca_file;  // further CA certificates it trusts (the stand-ins')
  std::optional<std::filesystem::path> report;   // where it appends its report line
};

// The desktop file name the handler is registered under.
inline constexpr std::string_view fake_browser_desktop_file = "velmora-fake-browser.desktop";

// Writes the desktop entry into `<data_home>/applications` and the default-handler list
// `<config_home>/mimeapps.list` (replacing one that is there), so that a process whose
// XDG_DATA_HOME and XDG_CONFIG_HOME name these folders opens http and https addresses with the
// fake browser.
std::expected<void, std::string> install_fake_browser(const std::filesystem::path& data_home,
                                                      const std::filesystem::path& config_home,
                                                      const FakeBrowserOptions& options);

}  // namespace velmora::testing
