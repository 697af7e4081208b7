// Error codes of the installable file system (the DOS/Windows error numbers a file system
// answers through the hook chain) and their translation to and from Linux errno values.
#pragma once

#include "common/win_errors.h"

namespace acs::ifs {

// The codes the file system beneath and the front end use, by the platform's error numbers; 0 is
// success.
namespace err {
using namespace acs::winerror;
inline constexpr int ok = ERROR_SUCCESS;
inline constexpr int invalid_function = ERROR_INVALID_FUNCTION;   // also the guard's refusal
inline constexpr int file_not_found = ERROR_FILE_NOT_FOUND;
inline constexpr int path_not_found = ERROR_PATH_NOT_FOUND;
inline constexpr int too_many_open = ERROR_TOO_MANY_OPEN_FILES;
inline constexpr int access_denied = ERROR_ACCESS_DENIED;
inline constexpr int invalid_handle = ERROR_INVALID_HANDLE;
inline constexpr int not_enough_memory = ERROR_NOT_ENOUGH_MEMORY;
inline constexpr int current_directory = ERROR_CURRENT_DIRECTORY;
inline constexpr int not_same_device = ERROR_NOT_SAME_DEVICE;
inline constexpr int no_more_files = ERROR_NO_MORE_FILES;
inline constexpr int write_protect = ERROR_WRITE_PROTECT;
inline constexpr int gen_failure = ERROR_GEN_FAILURE;
inline constexpr int sharing_violation = ERROR_SHARING_VIOLATION;
inline constexpr int lock_violation = ERROR_LOCK_VIOLATION;
inline constexpr int handle_disk_full = ERROR_HANDLE_DISK_FULL;
inline constexpr int not_supported = ERROR_NOT_SUPPORTED;
inline constexpr int file_exists = ERROR_FILE_EXISTS;
inline constexpr int invalid_parameter = ERROR_INVALID_PARAMETER;
inline constexpr int disk_full = ERROR_DISK_FULL;
inline constexpr int invalid_name = ERROR_INVALID_NAME;
inline constexpr int dir_not_empty = ERROR_DIR_NOT_EMPTY;
inline constexpr int already_exists = ERROR_ALREADY_EXISTS;
inline constexpr int filename_too_long = ERROR_FILENAME_EXCED_RANGE;
inline constexpr int directory = ERROR_DIRECTORY;  // the name is not a folder
}  // namespace err

// The IFS code for a failed Linux call (EIO and anything unknown become gen_failure).
int ifs_error_from_errno(int e);

// The errno a program sees for an IFS code: the refusal (1) and access denied (5) are EACCES,
// a sharing violation (32) is EBUSY, the others their natural counterpart (EIO when none).
int errno_from_ifs_error(int code);

}  // namespace acs::ifs
