// Held files: an existing file opened for reading whose share mode the drive's file system keeps
// against every other program's open, delete and rename until the handle is closed.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/share_ioctl.h"
#include "platform/win32/drives.h"
#include "platform/win32/internal.h"

namespace win32 {

namespace {

// The share mode of the drive's file system for a Windows share mode.
std::uint32_t dos_share_mode(DWORD share_mode) {
  switch (share_mode & (FILE_SHARE_READ | FILE_SHARE_WRITE)) {
    case 0: return acs::ifs::share_deny_read_write;
    case FILE_SHARE_READ: return acs::ifs::share_deny_write;
    case FILE_SHARE_WRITE: return acs::ifs::share_deny_read;
    default: return acs::ifs::share_deny_none;
  }
}

}  // namespace

namespace internal {

HANDLE open_held_file(std::string_view name, DWORD share_mode) {
  std::string path;
  if (!native_path(name, &path)) return INVALID_HANDLE_VALUE;
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  int fd;
  do {
    // Non-blocking, so a FIFO in the way cannot stall the program; it is refused below.
    fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    DWORD e = error_from_errno(errno);
    // A missing folder on the way is a path not found, as the system says it.
    if (e == ERROR_FILE_NOT_FOUND) {
      std::size_t slash = path.find_last_of('/');
      std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) e = ERROR_PATH_NOT_FOUND;
    }
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  std::uint32_t mode = dos_share_mode(share_mode);
  if (::ioctl(fd, ACS_IOC_SET_SHARE, &mode) != 0) {
    int e = errno;
    bool no_share_modes = e == ENOTTY || e == ENOTSUP || e == ENOSYS;
    if (!no_share_modes || is_drive_path(name)) {
      ::close(fd);
      SetLastError(no_share_modes ? ERROR_NOT_SUPPORTED : error_from_errno(e));
      return INVALID_HANDLE_VALUE;
    }
    // A file system without share modes: the file is open, not held.
  }
  HANDLE h = add_handle(HandleEntry{nullptr, 0, fd});
  SetLastError(ERROR_SUCCESS);
  return h;
}

}  // namespace internal

}  // namespace win32
