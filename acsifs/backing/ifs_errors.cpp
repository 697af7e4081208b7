/*
 * Translates error codes both ways between Linux errno values and IfsError, and prints a code for
 * test messages. The errno of a failed call comes in through one switch, and the errno a program
 * sees goes out through the other. Both switches merge several inputs into one answer, so a round
 * trip can change the value: EPERM becomes access_denied and comes back as EACCES. Neither
 * direction can fail, since each ends in a default.
 */
#include "acsifs/backing/ifs_errors.h"

#include <cerrno>
#include <ostream>

namespace acs::ifs {

IfsError ifs_error_from_errno(int e) {
  switch (e) {
    case 0: return err::ok;
    case ENOENT: return err::file_not_found;
    // A round trip does not restore this one: path_not_found goes out as ENOENT, and only
    // err::directory gives a program ENOTDIR.
    case ENOTDIR: return err::path_not_found;
    case EMFILE:
    case ENFILE: return err::too_many_open;
    case EACCES:
    case EPERM:
    case EISDIR: return err::access_denied;
    case EBADF: return err::invalid_handle;
    case ENOMEM: return err::not_enough_memory;
    case EXDEV: return err::not_same_device;
    case EROFS: return err::write_protect;
    case EBUSY: return err::sharing_violation;
    // On Linux EWOULDBLOCK is the same number as EAGAIN, and ENOTSUP the same as EOPNOTSUPP, so a
    // case for the second name would be a duplicate label.
    case EAGAIN:
    case EDEADLK: return err::lock_violation;
    case ENOSPC:
    case EDQUOT: return err::disk_full;
    case EFBIG: return err::file_too_large;
    case ENOSYS:
    case EOPNOTSUPP: return err::not_supported;
    case EEXIST: return err::already_exists;
    case EINVAL: return err::invalid_parameter;
    case EILSEQ: return err::invalid_name;
    case ENOTEMPTY: return err::dir_not_empty;
    case ENAMETOOLONG: return err::filename_too_long;
    default: return err::gen_failure;
  }
}

int errno_of(IfsError e) {
  switch (e) {
    case err::ok: return 0;
    case err::invalid_function:
    case err::access_denied: return EACCES;
    case err::file_not_found:
    case err::path_not_found:
    case err::no_more_files: return ENOENT;
    case err::too_many_open: return EMFILE;
    case err::invalid_handle: return EBADF;
    case err::not_enough_memory: return ENOMEM;
    case err::current_directory:
    case err::sharing_violation: return EBUSY;
    case err::not_same_device: return EXDEV;
    case err::write_protect: return EROFS;
    case err::lock_violation: return EAGAIN;
    case err::handle_disk_full:
    case err::disk_full: return ENOSPC;
    case err::not_supported: return EOPNOTSUPP;
    case err::file_exists:
    case err::already_exists: return EEXIST;
    case err::invalid_parameter:
    case err::invalid_name: return EINVAL;
    case err::dir_not_empty: return ENOTEMPTY;
    case err::filename_too_long: return ENAMETOOLONG;
    case err::file_too_large: return EFBIG;
    case err::directory: return ENOTDIR;
    // Takes invalid_drive, gen_failure and more_data, and every number without a name in the enum,
    // which a hook may answer.
    default: return EIO;
  }
}

std::ostream& operator<<(std::ostream& out, IfsError e) {
  // The number goes first, so a code without a name still prints as its bare number.
  out << code(e);
  switch (e) {
// Each use makes one case that prints the enumerator's own spelling and returns. A code added to
// the enum needs a line below to be printed by name.
#define ACS_IFS_ERROR_NAME(n) \
  case err::n: return out << " " #n;
    ACS_IFS_ERROR_NAME(ok)
    ACS_IFS_ERROR_NAME(invalid_function)
    ACS_IFS_ERROR_NAME(file_not_found)
    ACS_IFS_ERROR_NAME(path_not_found)
    ACS_IFS_ERROR_NAME(too_many_open)
    ACS_IFS_ERROR_NAME(access_denied)
    ACS_IFS_ERROR_NAME(invalid_handle)
    ACS_IFS_ERROR_NAME(not_enough_memory)
    ACS_IFS_ERROR_NAME(invalid_drive)
    ACS_IFS_ERROR_NAME(current_directory)
    ACS_IFS_ERROR_NAME(not_same_device)
    ACS_IFS_ERROR_NAME(no_more_files)
    ACS_IFS_ERROR_NAME(write_protect)
    ACS_IFS_ERROR_NAME(gen_failure)
    ACS_IFS_ERROR_NAME(sharing_violation)
    ACS_IFS_ERROR_NAME(lock_violation)
    ACS_IFS_ERROR_NAME(handle_disk_full)
    ACS_IFS_ERROR_NAME(not_supported)
    ACS_IFS_ERROR_NAME(file_exists)
    ACS_IFS_ERROR_NAME(invalid_parameter)
    ACS_IFS_ERROR_NAME(disk_full)
    ACS_IFS_ERROR_NAME(invalid_name)
    ACS_IFS_ERROR_NAME(dir_not_empty)
    ACS_IFS_ERROR_NAME(already_exists)
    ACS_IFS_ERROR_NAME(filename_too_long)
    ACS_IFS_ERROR_NAME(file_too_large)
    ACS_IFS_ERROR_NAME(more_data)
    ACS_IFS_ERROR_NAME(directory)
#undef ACS_IFS_ERROR_NAME
  }
  return out;
}

}  // namespace acs::ifs
