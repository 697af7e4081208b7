// Error codes of the installable file system (the platform's error numbers a file system answers
// through the hook chain) and their translation to and from Linux errno values.
//
// Inside the host an IFS code is an IfsError, a type of its own, and an errno value is a plain int:
// the two cannot be mixed up, and an IFS code reaches a program only through errno_of(), the one
// conversion. The hook chain itself speaks the platform's plain numbers; code() and ifs_error()
// cross that boundary.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "common/win_errors.h"

namespace acs::ifs {

// The codes the file system beneath and the front end use, by the platform's error numbers. A code
// answered by a hook may be any number; those without a name here keep their number.
enum class IfsError : std::uint32_t {
  ok = winerror::ERROR_SUCCESS,
  invalid_function = winerror::ERROR_INVALID_FUNCTION,  // also the guard's refusal
  file_not_found = winerror::ERROR_FILE_NOT_FOUND,
  path_not_found = winerror::ERROR_PATH_NOT_FOUND,
  too_many_open = winerror::ERROR_TOO_MANY_OPEN_FILES,
  access_denied = winerror::ERROR_ACCESS_DENIED,
  invalid_handle = winerror::ERROR_INVALID_HANDLE,
  not_enough_memory = winerror::ERROR_NOT_ENOUGH_MEMORY,
  invalid_drive = winerror::ERROR_INVALID_DRIVE,
  current_directory = winerror::ERROR_CURRENT_DIRECTORY,
  not_same_device = winerror::ERROR_NOT_SAME_DEVICE,
  no_more_files = winerror::ERROR_NO_MORE_FILES,
  write_protect = winerror::ERROR_WRITE_PROTECT,
  gen_failure = winerror::ERROR_GEN_FAILURE,
  sharing_violation = winerror::ERROR_SHARING_VIOLATION,
  lock_violation = winerror::ERROR_LOCK_VIOLATION,
  handle_disk_full = winerror::ERROR_HANDLE_DISK_FULL,
  not_supported = winerror::ERROR_NOT_SUPPORTED,
  file_exists = winerror::ERROR_FILE_EXISTS,
  invalid_parameter = winerror::ERROR_INVALID_PARAMETER,
  disk_full = winerror::ERROR_DISK_FULL,
  invalid_name = winerror::ERROR_INVALID_NAME,
  dir_not_empty = winerror::ERROR_DIR_NOT_EMPTY,
  already_exists = winerror::ERROR_ALREADY_EXISTS,
  filename_too_long = winerror::ERROR_FILENAME_EXCED_RANGE,
  file_too_large = winerror::ERROR_FILE_TOO_LARGE,
  more_data = winerror::ERROR_MORE_DATA,
  directory = winerror::ERROR_DIRECTORY,  // the name is not a folder
};

// The short spelling the host's sources use: err::file_not_found.
namespace err {
using enum IfsError;
}

// True for every code but ok.
constexpr bool failed(IfsError e) { return e != IfsError::ok; }

// Across the hook chain: the platform's number of a code, and the code of a number.
constexpr int code(IfsError e) { return static_cast<int>(e); }
constexpr IfsError ifs_error(int number) { return static_cast<IfsError>(number); }

// The IFS code for a failed Linux call (EIO and anything unknown become gen_failure).
IfsError ifs_error_from_errno(int e);

// The errno a program sees for an IFS code: the refusal (1) and access denied (5) are EACCES,
// a sharing violation (32) is EBUSY, the others their natural counterpart (EIO when none).
int errno_of(IfsError e);

// For test messages: the number and, where it has one, the name ("32 sharing_violation").
std::ostream& operator<<(std::ostream& out, IfsError e);

}  // namespace acs::ifs
