#include "velmora/text/utf8.hpp"
#include "velmora/win/console.hpp"

namespace velmora::win {

// Text the system hands over reaches this layer as UTF-8 on both sides (on Windows converted from
// UTF-16, where an unpaired surrogate becomes a sequence that is not valid UTF-8).
bool is_unicode_text(std::string_view text) { return text::is_valid_utf8(text); }

}  // namespace velmora::win
