// The rule both folder-handle implementations apply to a child's name.
#pragma once

#include <string_view>

namespace velmora::win {

// One entry's own name: never empty, "." or "..", and holding no separator or NUL, so that it can
// neither name several components nor leave the folder it is taken relative to.
inline bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace velmora::win
