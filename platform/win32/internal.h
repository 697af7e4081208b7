// Shared between the units of acs_win32 (the device socket, held files, drive letters); not for
// its callers.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/win32/device.h"

namespace win32::internal {

// What a handle of this layer stands for: a device connection (channel set) or an open file
// (fd >= 0).
struct HandleEntry {
  DeviceChannel* channel = nullptr;
  std::uint64_t connection = 0;
  int fd = -1;
};

// A new handle for the entry (device.cpp).
HANDLE add_handle(const HandleEntry& entry);

// The channel device calls and drive queries speak to now: the one set, else the host's socket
// (device.cpp).
DeviceChannel& current_channel();

// CreateFile of an existing file for reading with a share mode: opens it read-only and gives its
// share mode to the drive's file system (held_files.cpp).
HANDLE open_held_file(std::string_view name, DWORD share_mode);

}  // namespace win32::internal
