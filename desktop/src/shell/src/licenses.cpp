/*
 * Builds the licence notices from a constant table of six sources and opens the web address that
 * belongs to one of them. `license_notices` finds the executable's folder, then walks the table
 * and takes each text from the executable itself or from files in that folder. A file that cannot
 * be used does not fail the call; a sentence that names it takes its place. `open_license_link`
 * accepts an id and not an address, so what it opens comes from the table or the build settings.
 */
#include "velmora/desktop/shell/licenses.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "velmora/desktop/build_settings.hpp"
#include "velmora/desktop/outcome.hpp"
#include "velmora/text/utf8.hpp"
#include "velmora/win/environment.hpp"
#include "velmora/win/files.hpp"
#include "velmora/win/paths.hpp"
#include "velmora/win/shell.hpp"

namespace velmora::desktop {
namespace {

// Generated from desktop/src/built_in_notices: mount_notice_text, winfsp_notice_text,
// stdutils_notice_text.
#include "built_in_notice_texts.inc"

constexpr std::string_view cannot_locate_text = "Cannot locate the bundled licences.";
constexpr std::string_view unknown_component_text = "Unknown component.";
constexpr std::string_view cannot_open_text = "Could not open the component's website.";
// Follows each file's part, the last one included.
constexpr std::string_view part_separator = "\n\n";

// `files` decides where the text comes from: when it is not empty, `built_in_text` is ignored. The
// views and the span do not own their data, so they must refer to constants.
struct NoticeSource {
  std::string_view id;
  std::string_view title;
  std::string_view website;                // empty: the build's mount source address
  std::string_view built_in_text;          // used when `files` is empty
  std::span<const std::string_view> files;  // read in order from the executable's folder
};

constexpr std::array<std::string_view, 1> desktop_files = {"Desktop-THIRD-PARTY-NOTICES.txt"};
constexpr std::array<std::string_view, 2> dotnet_files = {"DotNet-LICENSE.txt",
                                                           "DotNet-THIRD-PARTY-NOTICES.txt"};
constexpr std::array<std::string_view, 1> visualcpp_files = {"VisualCpp-NOTICES.txt"};

// The table order is the order of the answer, and the ids are what `license_website` compares
// with.
constexpr std::array<NoticeSource, 6> notice_sources = {{
    {"mount", "Velmora mount program (GNU GPL version 3)", {}, mount_notice_text, {}},
    {"winfsp", "WinFsp (Windows File System Proxy)", "https://github.com/winfsp/winfsp",
     winfsp_notice_text, {}},
    {"stdutils", "StdUtils installer launch support",
     "https://github.com/lordmulder/stdutils/releases/tag/1.14", stdutils_notice_text, {}},
    {"desktop", "Desktop components (including GTK, WebKitGTK and Bulma)", "https://webkitgtk.org/",
     {}, desktop_files},
    {"dotnet", ".NET runtime and third-party components", "https://github.com/dotnet/runtime", {},
     dotnet_files},
    {"visualcpp", "Microsoft Visual C++ runtime",
     "https://learn.microsoft.com/en-us/cpp/windows/redistributing-visual-cpp-files", {},
     visualcpp_files},
}};

std::string notice_website(const NoticeSource& source) {
  // Applies to `mount`, the one entry without an address of its own.
  if (source.website.empty()) return build_settings().mount_source_url;
  return std::string(source.website);
}

// Empty text counts as blank too. Only ASCII white space is recognised, so a file that holds just
// a non-breaking space is not blank.
bool is_blank(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

std::string missing_file_text(std::string_view file) {
  return "This installation is missing " + std::string(file) +
         ". Reinstall Ferrowind Mount to restore its bundled licence notices.";
}

// The notice file's text, or none when it cannot serve as one.
std::optional<std::string> read_notice_file(std::string_view folder, std::string_view file) {
  auto content = win::read_file(win::join_path(folder, file));
  // The read result is tested first because the other two tests use the content. UTF-8 is required
  // because the text is later put into JSON.
  if (!content || !text::is_valid_utf8(*content) || is_blank(*content)) return std::nullopt;
  return std::move(*content);
}

std::string notice_text(const NoticeSource& source, std::string_view folder) {
  if (source.files.empty()) return std::string(source.built_in_text);
  std::string text;
  for (const auto file : source.files) {
    // Each file is judged by itself. If the second of the two `dotnet` files is missing, the text
    // is the licence, an empty line, then the sentence that names the second file.
    text += read_notice_file(folder, file).value_or(missing_file_text(file));
    text += part_separator;
  }
  return text;
}

}  // namespace

nlohmann::ordered_json license_notice_json(const LicenseNotice& notice) {
  nlohmann::ordered_json json;
  json["id"] = notice.id;
  json["title"] = notice.title;
  json["website"] = notice.website;
  json["text"] = notice.text;
  return json;
}

std::expected<std::vector<LicenseNotice>, std::string> license_notices(
    const win::Environment& environment) {
  const auto executable = environment.executable_path();
  // An unknown executable path and a path without a parent folder give the same error, before a
  // file is read.
  if (!executable) return failure(cannot_locate_text);
  const auto folder = win::parent_path(*executable);
  if (!folder) return failure(cannot_locate_text);
  std::vector<LicenseNotice> notices;
  notices.reserve(notice_sources.size());
  for (const auto& source : notice_sources) {
    notices.push_back({std::string(source.id), std::string(source.title), notice_website(source),
                       notice_text(source, *folder)});
  }
  return notices;
}

// Returns a copy of the address, so the result does not depend on the table.
std::expected<std::string, std::string> license_website(std::string_view id) {
  const auto source = std::ranges::find(notice_sources, id, &NoticeSource::id);
  if (source == notice_sources.end()) return failure(unknown_component_text);
  return notice_website(*source);
}

WebsiteOpener default_website_opener() {
  return [](std::string_view address) {
    return win::shell_open(address, win::ShellVerb::default_verb);
  };
}

std::expected<void, std::string> open_license_link(std::string_view id, const WebsiteOpener& open) {
  const auto website = license_website(id);
  // An unknown id ends here, before the opener is called.
  if (!website) return std::unexpected(website.error());
  // The threshold itself is a failure: with success above 32, a result of 32 is refused and 33 is
  // accepted.
  if (open(*website) <= win::shell_success_threshold) return failure(cannot_open_text);
  return {};
}

}  // namespace velmora::desktop
