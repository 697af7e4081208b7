/*
 * Turns the program's file names into paths of this machine by changing text alone, and separately
 * follows a chain of symbolic links, one link per round, to the path at its end.
 */
#include "platform/rtl/file_names.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <vector>

#include "platform/rtl/error.h"

namespace rtl {

std::string native_path(std::string_view name) {
  std::string path(name);
  if (!path.empty() && path.front() == '/') return path;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

std::string final_path(const std::string& path) {
  constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup
  std::string current = path;
  // Forty links can be followed and the path after them still examined; a forty-first ends in the
  // loop error.
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256);
    ssize_t n;
    for (;;) {
      n = ::readlink(current.c_str(), target.data(), target.size());
      if (n < 0) throw_io_error(errno);
      // readlink cuts a long target silently and adds no terminator, so only a result shorter than
      // the buffer is known to be whole.
      if (static_cast<std::size_t>(n) < target.size()) break;
      target.resize(target.size() * 2);  // the link changed under us and grew
    }
    std::string next(target.data(), static_cast<std::size_t>(n));
    if (next.empty()) throw_io_error(ENOENT);
    if (next.front() != '/') {
      const std::size_t slash = current.find_last_of('/');
      if (slash != std::string::npos) next = current.substr(0, slash + 1) + next;
    }
    current = std::move(next);
  }
  throw_io_error(ELOOP);
}

}  // namespace rtl
