#include "system_error.hpp"

#include <cerrno>

#include <unistd.h>

namespace velmora::win {

Error error_from_errno(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return {error_code::file_not_found};
    case ENOTDIR:
      return {error_code::path_not_found};
    case EACCES:
    case EPERM:
    case EISDIR:
      return {error_code::access_denied};
    case ENOMEM:
      return {error_code::not_enough_memory};
    case EXDEV:
      return {error_code::not_same_device};
    case EROFS:
      return {error_code::write_protect};
    case EBUSY:
    case ETXTBSY:
      return {error_code::sharing_violation};
    case ENOTSUP:
      return {error_code::not_supported};
    case EEXIST:
      return {error_code::already_exists};
    case EINVAL:
    case ESRCH:
      return {error_code::invalid_parameter};
    case ENOSPC:
    case EDQUOT:
      return {error_code::disk_full};
    case ENOTEMPTY:
      return {error_code::dir_not_empty};
    case ENAMETOOLONG:
      return {error_code::filename_too_long};
    case ELOOP:
      return {error_code::cant_resolve_filename};
    case ENOEXEC:
      return {error_code::bad_exe_format};
    case EIO:
      return {error_code::io_device};
    default:
      return {error_code::general_failure};
  }
}

Error last_error() { return error_from_errno(errno); }

void detail::OwnedDescriptor::close() {
  if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

}  // namespace velmora::win
