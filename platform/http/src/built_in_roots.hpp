// The root certificates built into the executable (PEM), made from the build machine's CA
// bundle when the program is built. Used by the client when it trusts its built-in roots.
#pragma once

#include <string_view>

namespace velmora::http {

std::string_view built_in_roots();

}  // namespace velmora::http
