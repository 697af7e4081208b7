// The drive letters of the host's drives, mapped to their mount points: a path of the program
// ("A:\DIR\F.TXT") becomes a path of this machine, and never leaves its drive. The host answers
// each drive's mount point over the device channel (device.h) once; the answer is kept until the
// drive goes or forget_drive_mappings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/device.h"

namespace win32 {

// Maps a path of the program to a path of this machine:
//   - "A:\DIR\F.TXT", "a:/dir/f.txt", "A:F.TXT" (relative to the drive's root, a floppy's current
//     folder): the drive's mount point, as the host answers it, joined with the path's names. "."
//     is dropped and ".." goes up one name; a path that would climb above the drive's root fails
//     with ERROR_BAD_PATHNAME, so a drive path never leaves its drive.
//   - a path without a drive letter: relative to the working folder, its backslashes become
//     slashes; an absolute path of this machine is used as it is (rtl::native_path, the rule of
//     the run time's own files).
// A drive no host serves fails with ERROR_INVALID_DRIVE (or ERROR_NOT_READY when the host cannot be
// reached). On failure answers false and sets the last error.
bool native_path(std::string_view path, std::string* native);

// Is the path spelled with a drive letter ("A:\X", "a:x")?
bool is_drive_path(std::string_view path);

// The parts of a drive path: its letter in upper case and its names below the drive's root, with
// "." dropped and ".." resolved, as native_path reads them. False with ERROR_BAD_PATHNAME for a path
// that climbs above the root, ERROR_INVALID_NAME for a zero byte or a path without a drive letter.
bool split_drive_path(std::string_view path, char* letter, std::vector<std::string>* names);

// As native_path, raising rtl::RuntimeError instead: the text and number of the run time's
// input/output error for the mapping's error ("I/O error 21" when the drive is not ready, ...).
std::string native_path_of(std::string_view path);

// The drive spelling ("A:\", "A:\USERS\X") of a path of this machine that lies at or under the
// mount point of a drive already mapped; empty when it lies under none.
std::string drive_path_of(const std::string& native);

// Forgets the mount points learnt from the host (they are asked once per drive and kept).
void forget_drive_mappings();

}  // namespace win32
