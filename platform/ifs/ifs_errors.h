// Error codes of the installable file system (the DOS/Windows error numbers a file system
// answers through the hook chain) and their translation to and from Linux errno values.
#pragma once

namespace acs::ifs {

// The codes the file system beneath and the front end use; 0 is success.
namespace err {
inline constexpr int ok = 0;
inline constexpr int invalid_function = 1;   // also the guard's refusal
inline constexpr int file_not_found = 2;
inline constexpr int path_not_found = 3;
inline constexpr int too_many_open = 4;
inline constexpr int access_denied = 5;
inline constexpr int invalid_handle = 6;
inline constexpr int not_enough_memory = 8;
inline constexpr int current_directory = 16;
inline constexpr int not_same_device = 17;
inline constexpr int no_more_files = 18;
inline constexpr int write_protect = 19;
inline constexpr int gen_failure = 31;
inline constexpr int sharing_violation = 32;
inline constexpr int lock_violation = 33;
inline constexpr int handle_disk_full = 39;
inline constexpr int not_supported = 50;
inline constexpr int file_exists = 80;
inline constexpr int invalid_parameter = 87;
inline constexpr int disk_full = 112;
inline constexpr int invalid_name = 123;
inline constexpr int dir_not_empty = 145;
inline constexpr int already_exists = 183;
inline constexpr int filename_too_long = 206;
inline constexpr int directory = 267;  // the name is not a folder
}  // namespace err

// The IFS code for a failed Linux call (EIO and anything unknown become gen_failure).
int ifs_error_from_errno(int e);

// The errno a program sees for an IFS code: the refusal (1) and access denied (5) are EACCES,
// a sharing violation (32) is EBUSY, the others their natural counterpart (EIO when none).
int errno_from_ifs_error(int code);

}  // namespace acs::ifs
