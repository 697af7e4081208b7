// The driver's device channel as acsdesk asks for it: CreateFile of a device path ("\\.\NAME"),
// DeviceIoControl on the handle, CloseHandle; and files opened for reading with a share mode (the
// held files of a session). The drive letters of the host's drives are drives.h's.
//
// A device handle is one connection to the host's control socket (see common/device_wire.h).
// The socket is found at /run/acsifs.sock, or at the path in the environment variable
// ACS_DEVICE_SOCKET when it is set (tests and private hosts use that).
//
// Every call goes through one replaceable channel (set_device_channel), so tests of acsdesk can read
// exactly what was sent to the driver without a host.
#pragma once

#include <chrono>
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
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;

// The error codes these calls set (GetLastError): the platform's error numbers, as
// win32::ERROR_ACCESS_DENIED and so on.
using namespace acs::winerror;

// The calling thread's last error, as the calls below leave it.
DWORD GetLastError();
void SetLastError(DWORD error);

// The error these calls give for a C library errno value (ENOENT: ERROR_FILE_NOT_FOUND, EBUSY:
// ERROR_SHARING_VIOLATION, EACCES: ERROR_ACCESS_DENIED, ...; ERROR_GEN_FAILURE for the rest).
DWORD error_from_errno(int error_number);

// Opens one of two things:
//
// - A device path "\\.\NAME" (NAME a device file name such as acsentry.vxd). Access, share mode,
//   security attributes, creation disposition and template are accepted and not used by devices;
//   the flags go to the host (FILE_FLAG_DELETE_ON_CLOSE makes the last such close unload the
//   driver). Fails with ERROR_FILE_NOT_FOUND when no host or no such driver answers,
//   ERROR_ACCESS_DENIED when the host refuses this program.
//
// - An existing file, for reading: desired access GENERIC_READ, creation disposition
//   OPEN_EXISTING, the path spelled as native_path (drives.h) takes it. The share mode says what other
//   programs may do with the file while this handle is open: FILE_SHARE_READ lets them read but
//   not write it, 0 lets them do nothing with it, FILE_SHARE_READ | FILE_SHARE_WRITE everything.
//   The file is opened read-only and its share mode is given to the drive's file system
//   (ACS_IOC_SET_SHARE of common/share_ioctl.h): from then on another program's conflicting
//   open, and any delete or rename of the file, fails with "Device or resource busy", until
//   CloseHandle. Fails with ERROR_SHARING_VIOLATION when another open already conflicts with the
//   mode (or the other's mode with this open), with ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
//   ERROR_ACCESS_DENIED (also for a folder) and the mapping errors of native_path.
//   A drive path is held or not opened at all: a drive whose file system cannot hold files fails
//   with ERROR_NOT_SUPPORTED. A path of this machine is held where its file system takes share
//   modes (a path into a drive's mount point); elsewhere (the program's own folders) there are no
//   share modes and the file is opened without a hold: other programs keep every access to it.
//
// Any other access or creation disposition fails with ERROR_NOT_SUPPORTED. On failure answers
// INVALID_HANDLE_VALUE with the error as the last error.
HANDLE CreateFile(const char* file_name, DWORD desired_access, DWORD share_mode, void* security_attributes,
                  DWORD creation_disposition, DWORD flags, HANDLE template_file);

// One control call on a device handle. True when the device answers 0; otherwise false with the
// device's answer as the last error. *bytes_returned (when given) is what the device wrote into the
// output buffer. Overlapped operation is not supported (must be null). On a file handle it fails
// with ERROR_INVALID_FUNCTION.
bool DeviceIoControl(HANDLE device, DWORD control_code, const void* in_buffer, DWORD in_size,
                     void* out_buffer, DWORD out_size, DWORD* bytes_returned, void* overlapped);

// Closes a handle this layer gave out (a file handle releases its file). False with
// ERROR_INVALID_HANDLE for any other value.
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
  // A descriptor that becomes readable when the connection has ended, or -1 when the channel
  // cannot tell; has_ended says whether it has.
  virtual int end_descriptor(std::uint64_t /*connection*/) { return -1; }
  virtual bool has_ended(std::uint64_t /*connection*/) { return false; }
};

// The end of a device handle's connection, for a program that must hear at once that its host
// went away or was restarted (the host never speaks unasked, so its side becomes readable only by
// ending). device_end_descriptor answers a descriptor that becomes readable then, to be watched
// in an event loop until the handle is closed (-1 for a file handle, an unknown one, or a channel
// that cannot tell); device_has_ended answers whether the connection has ended, so a wake-up for
// anything else is told apart. A handle that broke on a call (no answer in time), or whose host
// sent bytes nobody asked for, has ended too.
int device_end_descriptor(HANDLE device);
bool device_has_ended(HANDLE device);

// Replaces the channel (nullptr restores the host's socket). Handles opened on one channel must be
// closed before it is replaced.
void set_device_channel(DeviceChannel* channel);

// How long a call above waits for the host: connecting, sending one request and receiving its whole
// answer (10 seconds unless set). A host that has not answered in full by then counts as one that
// went away, so no caller waits for ever: CreateFile of a device fails with ERROR_GEN_FAILURE,
// DeviceIoControl fails with ERROR_GEN_FAILURE and its handle fails every later call the same way
// (a late answer would be taken for the next call's) until it is closed, and a drive's mapping
// fails with ERROR_NOT_READY.
void set_device_reply_timeout(std::chrono::milliseconds timeout);

// The host's control socket path in use: ACS_DEVICE_SOCKET when set, else /run/acsifs.sock.
std::string device_socket_path();

}  // namespace win32
