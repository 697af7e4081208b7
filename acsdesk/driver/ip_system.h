// The main unit of acsdesk: start-up, the main window and the program's control channel to the
// acsentry driver. (The operations that talk to the driver; the window comes with the desktop.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/device.h"

namespace globals {

// The driver's control channel for the life of the program; INVALID_HANDLE_VALUE if the open failed.
extern win32::HANDLE driver_handle;

}  // namespace globals

// Opens "\\.\acsentry.vxd" with desired access 0, share mode 0, no security attributes, creation
// disposition 0, FILE_FLAG_DELETE_ON_CLOSE and no template, which loads the driver; the last close
// of such a handle (at the latest when the program ends) unloads it. Stores the handle in
// driver_handle; true when it is valid.
bool open_driver();

// Sends the code with no input and no output; true on success.
bool driver_command(std::uint32_t code);

// GUARD_SET_DRIVE with one input byte, the drive letter (0x41 for A).
bool driver_set_drive(char letter);

// GUARD_ALLOW_PATH with the folder's characters in the ANSI code page and one zero byte. The folder
// is sent as the user record holds it: relative to the protected drive's root, no drive letter.
bool driver_allow_path(std::string_view folder);

// GUARD_CLEAR_PATHS with no input.
bool driver_clear_paths();

// GUARD_SET_PROGRAM with the file name of the module path (what follows its last backslash, slash
// or colon) without its extension (from its last point on), in the ANSI code page, and a zero byte.
bool driver_set_program(std::string_view module_path);

// The text driver_set_program sends (without the zero byte), in UTF-8.
std::string program_name_of(std::string_view module_path);
