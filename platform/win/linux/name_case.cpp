#include <glib.h>

#include "path_parts.hpp"

namespace velmora::win {

char32_t upper_case_for_names(char32_t character) { return g_unichar_toupper(character); }

}  // namespace velmora::win
