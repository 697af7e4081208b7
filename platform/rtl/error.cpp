#include "platform/rtl/error.h"

#include <sys/stat.h>
#include <cerrno>

namespace rtl {

std::string io_error_text(int code) {
  switch (code) {
    case 2: return "File not found";
    case 3: return "Invalid filename";
    case 4: return "Too many open files";
    case 5: return "File access denied";
    case 100: return "Read beyond end of file";
    case 101: return "Disk full";
    case 106: return "Invalid numeric input";
    default: return "I/O error " + std::to_string(code);
  }
}

int io_code_from_errno(int error_number) {
  switch (error_number) {
    case ENOENT: return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EINVAL:
    case EILSEQ: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EBUSY: return 5;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return 101;
    case EIO: return 1117;  // the device's own input/output error, not an access refusal
    default:
      if (error_number <= 0) return 1;
      // Any other errno is shown as 1000 + errno, so it never takes the text or number of one of
      // the run time's own codes (2 to 5, 100 to 106, 103 "file not open").
      return 1000 + error_number;
  }
}

void throw_io_error(int error_number) {
  const int code = io_code_from_errno(error_number);
  throw RuntimeError(io_error_text(code), code);
}

void throw_open_error(int error_number, const std::string& path) {
  if (error_number == ENOENT) {
    // The file's folder: everything before the last separator, or the current folder.
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : path.substr(0, slash);
    struct stat st {};
    if (path.empty() || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw RuntimeError(io_error_text(3), 3);
    }
  }
  throw_io_error(error_number);
}

}  // namespace rtl
