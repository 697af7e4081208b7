#include "platform/win32/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <memory>

#include "platform/rtl/error.h"
#include "platform/rtl/file_names.h"
#include "platform/rtl/scratch_file.h"
#include "platform/win32/attributes.h"
#include "platform/win32/drives.h"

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

// Copies source into a new scratch file beside target (same folder, rtl::create_scratch_file:
// its owner's only and locked while it is open) and gives it still open; it is flushed to disk and
// takes the permission bits `mode` once its content is complete.
rtl::ScratchFile copy_beside(const std::string& source, const std::string& target, mode_t mode) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) rtl::throw_io_error(errno);
  rtl::ScratchFile out;
  if (const int e = rtl::create_scratch_file(target, &out)) {
    ::close(in);
    rtl::throw_io_error(e);
  }
  int error = 0;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = w < 0 ? errno : ENOSPC;
        break;
      }
      done += w;
    }
    if (error) break;
  }
  if (!error && ::fchmod(out.fd, mode) != 0) error = errno;
  if (!error && ::fsync(out.fd) != 0) error = errno;
  ::close(in);
  if (error) {
    ::unlink(out.path.c_str());  // removed before the close that ends its lock
    ::close(out.fd);
    rtl::throw_io_error(error);
  }
  return out;
}

// Compares two names without regard to letter case: the Latin and Cyrillic letters compare by
// their small forms; names that differ only in case keep a fixed order by their bytes.
std::u32string folded(const std::string& name) {
  std::u32string out;
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    char32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < name.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && i + 2 < name.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(name[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(name[i + 2]) & 0x3Fu);
      len = 3;
    } else if (c >= 0xF0 && i + 3 < name.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(name[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(name[i + 2]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(name[i + 3]) & 0x3Fu);
      len = 4;
    }
    if (cp >= U'A' && cp <= U'Z')
      cp += 0x20;
    else if (cp >= 0x410 && cp <= 0x42F)
      cp += 0x20;  // А..Я
    else if (cp >= 0x400 && cp <= 0x40F)
      cp += 0x50;  // Ё, Ђ, ... Џ
    out += cp;
    i += len;
  }
  return out;
}

bool name_before(const std::string& a, const std::string& b) {
  std::u32string fa = folded(a), fb = folded(b);
  if (fa != fb) return fa < fb;
  return a < b;
}

// The immediate subfolders of a folder of this machine that are neither hidden nor system.
std::vector<std::string> visible_subfolders(const std::string& native) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(native.c_str()), ::closedir);
  if (!dir) rtl::throw_io_error(errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) rtl::throw_io_error(errno);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry gone since it was listed is no folder of the listing.
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string child = native == "/" ? "/" + name : native + "/" + name;
    DWORD attributes = GetFileAttributes(child);
    // Attributes that cannot be read leave the folder in the listing.
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0)
      continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(), name_before);
  return names;
}

std::vector<std::string> drive_folder_listing(const std::string& folder) {
  char letter = 0;
  std::vector<std::string> names;
  if (!split_drive_path(folder, &letter, &names)) {
    int code = static_cast<int>(GetLastError());
    throw rtl::RuntimeError(rtl::io_error_text(code), code);
  }
  const std::string native = native_path_of(folder);
  std::vector<std::string> listing;
  std::string path{letter, ':', '\\'};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) path += '\\';
    path += names[i];
    listing.push_back(path);
  }
  for (const std::string& sub : visible_subfolders(native))
    listing.push_back(path.back() == '\\' ? path + sub : path + '\\' + sub);
  return listing;
}

std::vector<std::string> local_folder_listing(const std::string& folder) {
  const std::string native = rtl::native_path(folder);
  std::unique_ptr<char, void (*)(void*)> real(::realpath(native.empty() ? "." : native.c_str(), nullptr),
                                              std::free);
  if (!real) rtl::throw_io_error(errno);
  const std::string path = real.get();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) rtl::throw_io_error(errno);
  if (!S_ISDIR(st.st_mode)) rtl::throw_io_error(ENOTDIR);
  std::vector<std::string> listing;
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    listing.push_back(path.substr(0, slash));
  if (path != "/") listing.push_back(path);
  for (const std::string& sub : visible_subfolders(path))
    listing.push_back(path == "/" ? "/" + sub : path + "/" + sub);
  return listing;
}

}  // namespace

void delete_file(const std::string& path) {
  const std::string native = native_path_of(path);
  if (::unlink(native.c_str()) != 0) rtl::throw_io_error(errno);
}

void replace_file(const std::string& source, const std::string& target) {
  const std::string from = native_path_of(source);
  // Through a symbolic link, the file it names is the one replaced.
  const std::string to = rtl::final_path(native_path_of(target));
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) rtl::throw_io_error(errno);
  mode_t mode = st.st_mode & 07777;
  if (::stat(to.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) rtl::throw_io_error(EISDIR);
    mode = st.st_mode & 07777;
    if (::chmod(from.c_str(), mode) != 0) rtl::throw_io_error(errno);
  } else if (errno != ENOENT) {
    rtl::throw_io_error(errno);
  }
  // A scratch file that an earlier replacement of this target left when it was killed goes now.
  rtl::remove_stale_scratch_files(to);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (errno != EXDEV) rtl::throw_open_error(errno, to);
    // Another file system: the content moves into the target's folder first. The scratch file is
    // renamed while still open, so its lock keeps it ours up to the rename.
    const rtl::ScratchFile temp = copy_beside(from, to, mode);
    if (::rename(temp.path.c_str(), to.c_str()) != 0) {
      const int e = errno;
      ::unlink(temp.path.c_str());
      ::close(temp.fd);
      rtl::throw_open_error(e, to);
    }
    ::close(temp.fd);
    ::unlink(from.c_str());
  }
  sync_folder(folder_of(to));
}

std::vector<std::string> folder_listing(const std::string& folder) {
  return is_drive_path(folder) ? drive_folder_listing(folder) : local_folder_listing(folder);
}

std::string module_path() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) rtl::throw_io_error(errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string current_folder() {
  std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), std::free);
  if (!cwd) rtl::throw_io_error(errno);
  std::string native = cwd.get();
  std::string drive = drive_path_of(native);
  return drive.empty() ? native : drive;
}

void set_current_folder(const std::string& path) {
  const std::string native = native_path_of(path);
  if (native.empty()) rtl::throw_io_error(ENOENT);
  if (::chdir(native.c_str()) != 0) rtl::throw_io_error(errno);
}

}  // namespace win32
