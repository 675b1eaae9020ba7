// The calling thread's last Windows error as this layer's error value, and the handle owner the
// Windows implementation uses.
#pragma once

#include <cstdint>

#include "velmora/win/detail/owned_descriptor.hpp"
#include "velmora/win/error.hpp"

namespace velmora::win {

// GetLastError; a call that failed without saying why is a general failure.
Error last_error();

// A status code that a function returns instead of setting the last error (the registry's).
Error error_from_status(std::int32_t status);

using OwnedHandle = detail::OwnedDescriptor;

}  // namespace velmora::win
