#include "velmora/desktop/shell/links.hpp"

#include <algorithm>

#include "velmora/text/utf8.hpp"

namespace velmora::desktop {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Arguments arguments_from(int argc, const char* const* argv) {
  Arguments arguments;
  arguments.reserve(static_cast<std::size_t>(std::max(argc, 0)));
  for (int index = 0; index < argc; ++index) arguments.push_back(text::to_valid_utf8(argv[index]));
  return arguments;
}

bool has_flag(const Arguments& arguments, std::string_view flag) {
  return std::ranges::find(arguments, flag) != arguments.end();
}

bool passes_link_test(std::string_view argument) {
  if (argument.size() < link_prefix.size()) return false;
  return std::ranges::equal(argument.substr(0, link_prefix.size()), link_prefix,
                            [](char a, char b) { return ascii_lower(a) == b; });
}

bool keeps_window_hidden(const Arguments& arguments) {
  return has_flag(arguments, background_flag) || std::ranges::any_of(arguments, passes_link_test);
}

bool has_update_reboot_flag(const Arguments& arguments) {
  return has_flag(arguments, update_reboot_flag);
}

std::optional<std::string> first_link(const Arguments& arguments) {
  const auto link = std::ranges::find_if(arguments, passes_link_test);
  if (link == arguments.end()) return std::nullopt;
  return *link;
}

}  // namespace velmora::desktop
