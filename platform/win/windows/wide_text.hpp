// Text between this layer's UTF-8 and the UTF-16 of the Windows API. A Windows name may hold an
// unpaired surrogate; it is carried here as the three bytes that would encode it (which are not
// valid UTF-8, so is_unicode_text refuses it), so that every name the system reports can be given
// back to it unchanged.
#pragma once

#include <string>
#include <string_view>

#include "velmora/win/error.hpp"

namespace velmora::win {

// Fails with invalid_name for bytes that are neither UTF-8 nor an encoded unpaired surrogate (an
// encoded high surrogate directly followed by an encoded low one is refused: the pair's own form is
// four bytes, and two texts must never name one file), and for a NUL, which would cut the text
// short for the system.
Result<std::wstring> wide_text(std::string_view text);

std::string narrow_text(std::wstring_view text);

}  // namespace velmora::win
