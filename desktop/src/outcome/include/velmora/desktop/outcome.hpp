// The outcome of the desktop's fallible operations: `std::expected<T, std::string>`, whose error is
// the finished sentence the user sees, and the failure made from such a sentence.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmora::desktop {

inline std::unexpected<std::string> failure(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

}  // namespace velmora::desktop
