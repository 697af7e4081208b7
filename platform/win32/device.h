// The driver's device channel as acsdesk asks for it: CreateFile of a device path ("\\.\NAME"),
// DeviceIoControl on the handle, CloseHandle; and the drive letters of the host's drives, mapped
// to their mount points.
//
// A device handle is one connection to the host's control socket (see common/device_wire.h).
// The socket is found at /run/acsifs.sock, or at the path in the environment variable
// ACS_DEVICE_SOCKET when it is set (tests and private hosts use that).
//
// Every call goes through one replaceable channel (set_device_channel), so tests of acsdesk can read
// exactly what was sent to the driver without a host.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/win_errors.h"

namespace win32 {

using DWORD = std::uint32_t;
using HANDLE = void*;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;

// The error codes these calls set (GetLastError): the platform's error numbers, as
// win32::ERROR_ACCESS_DENIED and so on.
using namespace acs::winerror;

// The calling thread's last error, as the calls below leave it.
DWORD GetLastError();
void SetLastError(DWORD error);

// Opens a device path "\\.\NAME" (NAME a device file name such as acsentry.vxd). Other paths are
// not served here: they fail with ERROR_NOT_SUPPORTED. Access, share mode, security attributes,
// creation disposition and template are accepted and not used by devices; the flags go to the host
// (FILE_FLAG_DELETE_ON_CLOSE makes the last such close unload the driver). On failure answers
// INVALID_HANDLE_VALUE with the error: ERROR_FILE_NOT_FOUND when no host or no such driver answers,
// ERROR_ACCESS_DENIED when the host refuses this program.
HANDLE CreateFile(const char* file_name, DWORD desired_access, DWORD share_mode,
                  void* security_attributes, DWORD creation_disposition, DWORD flags,
                  HANDLE template_file);

// One control call on a device handle. True when the device answers 0; otherwise false with the
// device's answer as the last error. *bytes_returned (when given) is what the device wrote into the
// output buffer. Overlapped operation is not supported (must be null).
bool DeviceIoControl(HANDLE device, DWORD control_code, const void* in_buffer, DWORD in_size,
                     void* out_buffer, DWORD out_size, DWORD* bytes_returned, void* overlapped);

// Closes a handle this layer gave out. False with ERROR_INVALID_HANDLE for any other value.
bool CloseHandle(HANDLE handle);

// What the calls above speak to. The default is the host's socket.
class DeviceChannel {
 public:
  virtual ~DeviceChannel() = default;
  // Opens the device file name with the flags; 0 and *connection, or an error code.
  virtual DWORD open(std::string_view device_name, DWORD flags, std::uint64_t* connection) = 0;
  // One control call; the result code of the device (0 success).
  virtual DWORD control(std::uint64_t connection, DWORD code, std::span<const std::uint8_t> input,
                        std::span<std::uint8_t> output, DWORD* returned) = 0;
  virtual void close(std::uint64_t connection) = 0;
  // The mount point of a drive letter; 0 and *mount_point, or an error code.
  virtual DWORD query_drive(char letter, std::string* mount_point) = 0;
};

// Replaces the channel (nullptr restores the host's socket). Handles opened on one channel must be
// closed before it is replaced.
void set_device_channel(DeviceChannel* channel);

// The host's control socket path in use: ACS_DEVICE_SOCKET when set, else /run/acsifs.sock.
std::string device_socket_path();

// Maps a path of the program to a path of this machine:
//   - "A:\DIR\F.TXT", "a:/dir/f.txt", "A:F.TXT" (relative to the drive's root, a floppy's current
//     folder): the drive's mount point, as the host answers it, joined with the path's names. "."
//     is dropped and ".." goes up one name; a path that would climb above the drive's root fails
//     with ERROR_BAD_PATHNAME, so a drive path never leaves its drive.
//   - a path without a drive letter (relative to the working folder, or absolute): backslashes
//     become slashes, nothing else changes.
// A drive no host serves fails with ERROR_INVALID_DRIVE (or ERROR_NOT_READY when the host cannot be
// reached). On failure answers false and sets the last error.
bool native_path(std::string_view path, std::string* native);

// Forgets the mount points learnt from the host (they are asked once per drive and kept).
void forget_drive_mappings();

}  // namespace win32
