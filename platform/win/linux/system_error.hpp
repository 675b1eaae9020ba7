// Turns POSIX errno values into the Windows error codes of error.hpp; names the descriptor owner
// the Linux implementation uses.
#pragma once

#include "velmora/win/detail/owned_descriptor.hpp"
#include "velmora/win/error.hpp"

namespace velmora::win {

// The Windows code closest to an errno value (EEXIST is already_exists, as CreateDirectory says).
Error error_from_errno(int errno_value);

// The current errno as an error.
Error last_error();

using FileDescriptor = detail::OwnedDescriptor;

}  // namespace velmora::win
