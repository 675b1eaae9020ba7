#include <fstream>
#include <vector>

#include "velmora/testing/fake_browser.hpp"

namespace velmora::testing {
namespace {

// Characters that would need escaping in a desktop entry's Exec line; paths holding them are
// refused rather than escaped.
constexpr std::string_view unquotable = "\"`$\\%\n\r";

std::expected<std::string, std::string> quoted(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (text.find_first_of(unquotable) != std::string::npos) {
    return std::unexpected("the path " + text + " cannot be written into a desktop entry");
  }
  return "\"" + text + "\"";
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, const std::string& content) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  std::ofstream file(path, std::ios::trunc);
  file << content;
  file.close();
  if (error || !file) return std::unexpected("cannot write " + path.string());
  return {};
}

}  // namespace

std::expected<void, std::string> install_fake_browser(const std::filesystem::path& data_home,
                                                      const std::filesystem::path& config_home,
                                                      const FakeBrowserOptions& options) {
  std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> arguments = {{"--ca-file", options.ca_file},
                                                                                         {"--report", options.report}};
  auto program = quoted(options.program);
  if (!program) return std::unexpected(program.error());
  std::string exec = *program;
  for (const auto& [flag, value] : arguments) {
    if (!value) continue;
    auto path = quoted(*value);
    if (!path) return std::unexpected(path.error());
    exec += " " + flag + " " + *path;
  }

  auto entry = write_file(data_home / "applications" / fake_browser_desktop_file,
                          "[Desktop Entry]\nType=Application\nName=Fake browser\nNoDisplay=true\nExec=" + exec +
                              " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  if (!entry) return entry;
  const std::string handler(fake_browser_desktop_file);
  return write_file(config_home / "mimeapps.list", "[Default Applications]\nx-scheme-handler/http=" + handler +
                                                       "\nx-scheme-handler/https=" + handler + "\n");
}

}  // namespace velmora::testing
