// Character classes of the plain ASCII grammars the update feed's fields follow.
#pragma once

namespace velmora::update {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace velmora::update
