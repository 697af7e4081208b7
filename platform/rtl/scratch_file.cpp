#include "platform/rtl/scratch_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include <memory>

namespace rtl {
namespace {

// How often a scratch file is made anew when a cleaner took the one just made for stale (it can,
// in the moment between the file's creation and its lock).
constexpr int kAttempts = 100;

struct Parts {
  std::string folder;       // "." for a name without a folder
  std::string prefix;       // the folder (with its slash) and ".NAME."
  std::string name_prefix;  // ".NAME."
};

Parts parts_of(const std::string& target) {
  Parts p;
  const std::size_t slash = target.find_last_of('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  p.folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  p.name_prefix = "." + base + ".";
  p.prefix = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + p.name_prefix;
  return p;
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Is `name` "<name_prefix>PID.XXXXXX", a scratch file of this target as create_scratch_file names it?
bool is_scratch_name(const std::string& name, const std::string& name_prefix) {
  if (name.compare(0, name_prefix.size(), name_prefix) != 0) return false;
  std::size_t i = name_prefix.size();
  const std::size_t digits = i;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  if (i == digits || i >= name.size() || name[i] != '.') return false;
  ++i;
  if (name.size() - i != 6) return false;
  for (; i < name.size(); ++i) {
    if (!is_alnum(name[i])) return false;
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void remove_stale_scratch_files(const std::string& target) {
  const Parts p = parts_of(target);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(p.folder.c_str()), ::closedir);
  if (!dir) return;
  const int dfd = ::dirfd(dir.get());
  for (;;) {
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    const std::string name = entry->d_name;
    if (!is_scratch_name(name, p.name_prefix)) continue;
    const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;  // not ours to read, or gone already
    struct stat held {
    }, named{};
    // Only a file nobody holds is stale; the name must still be the file that was locked (another
    // cleaner may have removed it meanwhile).
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named)) {
      (void)::unlinkat(dfd, name.c_str(), 0);
    }
    ::close(fd);
  }
}

int create_scratch_file(const std::string& target, ScratchFile* out) {
  remove_stale_scratch_files(target);
  const Parts p = parts_of(target);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string path = p.prefix + std::to_string(::getpid()) + ".XXXXXX";
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
      // A cleaner holds it, taking it for stale: it is not ours to use.
      (void)::unlink(path.c_str());
      ::close(fd);
      continue;
    }
    // (A file system without flock locks gives another error: the file is used without a lock,
    // and no cleaner can lock it either.)
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
        same_file(held, named)) {
      out->path = std::move(path);
      out->fd = fd;
      return 0;
    }
    ::close(fd);  // removed by a cleaner before it was locked
  }
  return EEXIST;
}

}  // namespace rtl
