#include "platform/rtl/error.h"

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
    case EINVAL:
    case EILSEQ: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EBUSY: return 5;
    case ENOSPC:
    case EDQUOT: return 101;
    default: return error_number > 0 ? error_number : 1;
  }
}

void throw_io_error(int error_number) {
  const int code = io_code_from_errno(error_number);
  throw RuntimeError(io_error_text(code), code);
}

}  // namespace rtl
