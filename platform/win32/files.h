// What acsdesk asks the system to do with files and folders: delete a file, put one file in the
// place of another, list a folder as a directory list box shows it, and the program's own module
// path and current folder. Paths are spelled as native_path (drives.h) takes them: drive paths
// ("A:\USERS") reach the drive's mount point and never leave the drive, other paths are this
// machine's. Failures raise rtl::RuntimeError with the run time's input/output error.
#pragma once

#include <string>
#include <vector>

namespace win32 {

// Deletes the file at path.
void delete_file(const std::string& path);

// Replaces target by source in one step: whoever opens target sees either the old file or the
// whole new one, never a missing or half-written file, also when the machine stops half-way. The
// new file takes the permission bits of the one it replaces. When target is a symbolic link, the
// file the link names is replaced, within its own folder, and the link stays. When source lies on
// another file system than that folder, its content is copied into the folder first, through a
// scratch file that is its owner's only until it is complete (rtl/scratch_file.h); a scratch file
// that a killed replacement of the same target left there is removed. On any failure nothing has
// changed and both files stay as they were.
void replace_file(const std::string& source, const std::string& target);

// The folder listing of `folder` as a directory list box shows it, without its entry 0 (the root
// of the folder's drive): the full path of each folder on the way from the root down to `folder`,
// ending with `folder` itself (none for the root), then of each immediate subfolder of `folder`
// that has neither the hidden nor the system attribute (GetFileAttributes), sorted by name
// without regard to letter case. A subfolder's full path is `folder` and its name joined by one
// backslash ("A:\" and "KEYS" give "A:\KEYS").
// - A drive path gives drive paths, with an upper-case letter, "." and ".." resolved, the names
//   of the way as spelled and the subfolders' names as the drive keeps them.
// - Any other path gives paths of this machine, from the folder's real absolute path (symbolic
//   links resolved), joined by "/".
std::vector<std::string> folder_listing(const std::string& folder);

// The path of the running program's file (/proc/self/exe).
std::string module_path();

// The process's current folder: its drive path ("A:\", "A:\USERS") when it lies on a drive whose
// mount point is known, else its path on this machine.
std::string current_folder();

// Makes path the process's current folder; "A:" and "A:\" are the drive's root (its mount point).
void set_current_folder(const std::string& path);

}  // namespace win32
