#include "platform/win32/files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/rtl/error.h"

namespace win32 {
namespace {

std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a rename in a folder durable. The rename has happened already when this runs, so a
// failure here is not reported: the replacement is done, only its flush to disk is uncertain.
void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void delete_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) rtl::throw_io_error(errno);
}

void replace_file(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) rtl::throw_io_error(EISDIR);
    if (::chmod(source.c_str(), st.st_mode & 07777) != 0) rtl::throw_io_error(errno);
  } else if (errno != ENOENT) {
    rtl::throw_io_error(errno);
  }
  if (::rename(source.c_str(), target.c_str()) != 0) rtl::throw_io_error(errno);
  sync_folder(folder_of(target));
}

}  // namespace win32
