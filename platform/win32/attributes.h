// DOS file attributes as acsdesk reads and sets them (hiding and showing folders, a user's folders
// at the start of a session).
//
// - On a drive ("A:\USERS", "a:\users"): through the drive's mount point, as the extended attribute
//   user.DOSATTRIB (the text "0x%x"). The drive's file system keeps them and the guard driver sees
//   and decides every read and change, like any other program's.
// - Elsewhere (the program's own folders, absolute paths of this machine, names relative to the
//   working folder): the path's own user.DOSATTRIB, in the same text. A file without it has no
//   attributes. On a file system without user extended attributes a read gives no attributes and a
//   set stores nothing and fails with ERROR_NOT_SUPPORTED (acsdesk ignores failed attribute
//   changes).
//
// FILE_ATTRIBUTE_DIRECTORY always comes from the entry's kind: it is read for a folder and never
// stored.
#pragma once

#include <string>

#include "platform/win32/device.h"

namespace win32 {

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// The attributes of a file or folder; INVALID_FILE_ATTRIBUTES with the last error set when it
// cannot be read (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED when the guard
// refuses the call, the mapping errors of native_path).
DWORD GetFileAttributes(const std::string& path);

// Sets the attributes of a file or folder; false with the last error set when they are not set.
// Only the attribute bits are stored (read-only, hidden, system, archive, and on a drive what its
// file system takes); the folder bit is ignored.
bool SetFileAttributes(const std::string& path, DWORD attributes);

}  // namespace win32
