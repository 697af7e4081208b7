// A small program the mount tests run against drive A: for the calls the usual tools do not make
// one at a time: share modes (the ioctl), locks, fsync, single reads and writes on kept descriptors.
//
//   fs_helper hold PATH MODE     opens PATH for reading, sets share MODE (none, read, write, all =
//                                deny none / deny read / deny write / deny read and write), prints
//                                "held" or "err ERRNO", then keeps the file until stdin ends
//   fs_helper open PATH FLAGS    one open and close; prints "ok" or "err ERRNO"
//   fs_helper leave PATH FLAGS   one open, then ends with the file still open (the kernel closes
//                                it as the process ends); prints "ok" or "err ERRNO"
//   fs_helper                    reads commands from stdin, one a line, and answers each with one
//                                line "ok [TEXT]" or "err ERRNO":
//     open ID PATH FLAGS  (FLAGS of r w c x t a: read, write, create, exclusive, truncate, append)
//     read ID N | write ID TEXT | close ID | dup ID NEWID | fsync ID | ftruncate ID SIZE
//     share ID MODE | lock ID r|w|u START LEN | flock ID sh|ex|un
//     stat PATH | truncate PATH SIZE | chmod PATH OCTAL | utime PATH | access PATH rwxf
//     mkdir PATH | rmdir PATH | unlink PATH | rename FROM TO | statfs PATH | list PATH
//     rename-new FROM TO (a rename that never replaces: RENAME_NOREPLACE)
//     getx PATH | setx PATH VALUE
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/share_ioctl.h"

namespace {

int open_flags(const std::string& f) {
  bool r = f.find('r') != std::string::npos, w = f.find('w') != std::string::npos;
  int flags = r && w ? O_RDWR : w ? O_WRONLY : O_RDONLY;
  if (f.find('c') != std::string::npos) flags |= O_CREAT;
  if (f.find('x') != std::string::npos) flags |= O_EXCL;
  if (f.find('t') != std::string::npos) flags |= O_TRUNC;
  if (f.find('a') != std::string::npos) flags |= O_APPEND;
  return flags;
}

bool share_mode(const std::string& m, std::uint32_t& out) {
  if (m == "none")
    out = acs::ifs::share_deny_none;
  else if (m == "read")
    out = acs::ifs::share_deny_read;
  else if (m == "write")
    out = acs::ifs::share_deny_write;
  else if (m == "all")
    out = acs::ifs::share_deny_read_write;
  else
    return false;
  return true;
}

std::string fail() { return "err " + std::to_string(errno); }

std::map<int, int> fds;

std::string run(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, a, b, c;
  in >> cmd >> a >> b;
  std::getline(in >> std::ws, c);
  auto fd = [&](const std::string& id) {
    auto it = fds.find(std::atoi(id.c_str()));
    return it == fds.end() ? -1 : it->second;
  };
  if (cmd == "open") {
    int f = ::open(b.c_str(), open_flags(c), 0666);
    if (f < 0) return fail();
    fds[std::atoi(a.c_str())] = f;
    return "ok";
  }
  if (cmd == "read") {
    std::string buf(static_cast<std::size_t>(std::atoi(b.c_str())), '\0');
    ssize_t n = ::read(fd(a), buf.data(), buf.size());
    return n < 0 ? fail() : "ok " + buf.substr(0, static_cast<std::size_t>(n));
  }
  if (cmd == "write") {
    std::string text = b + (c.empty() ? "" : " " + c);
    ssize_t n = ::write(fd(a), text.data(), text.size());
    return n < 0 ? fail() : "ok " + std::to_string(n);
  }
  if (cmd == "close") {
    int f = fd(a);
    fds.erase(std::atoi(a.c_str()));
    return ::close(f) == 0 ? "ok" : fail();
  }
  if (cmd == "dup") {
    int f = ::dup(fd(a));
    if (f < 0) return fail();
    fds[std::atoi(b.c_str())] = f;
    return "ok";
  }
  if (cmd == "fsync") return ::fsync(fd(a)) == 0 ? "ok" : fail();
  if (cmd == "ftruncate") return ::ftruncate(fd(a), std::atoll(b.c_str())) == 0 ? "ok" : fail();
  if (cmd == "share") {
    std::uint32_t m;
    if (!share_mode(b, m)) return "err " + std::to_string(EINVAL);
    return ioctl(fd(a), ACS_IOC_SET_SHARE, &m) == 0 ? "ok" : fail();
  }
  if (cmd == "lock") {
    std::istringstream rest(c);
    long long start = 0, len = 0;
    rest >> start >> len;
    struct flock lk {};
    lk.l_type = static_cast<short>(b == "r" ? F_RDLCK : b == "w" ? F_WRLCK : F_UNLCK);
    lk.l_whence = SEEK_SET;
    lk.l_start = start;
    lk.l_len = len;
    return fcntl(fd(a), F_SETLK, &lk) == 0 ? "ok" : fail();
  }
  if (cmd == "flock") {
    int op = b == "sh" ? LOCK_SH : b == "ex" ? LOCK_EX : LOCK_UN;
    return ::flock(fd(a), op | LOCK_NB) == 0 ? "ok" : fail();
  }
  if (cmd == "stat") {
    struct stat st;
    if (::stat(a.c_str(), &st) != 0) return fail();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%o %lld", st.st_mode, static_cast<long long>(st.st_size));
    return std::string("ok ") + buf;
  }
  if (cmd == "fstat") {
    struct stat st;
    if (::fstat(fd(a), &st) != 0) return fail();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%o %lld", st.st_mode, static_cast<long long>(st.st_size));
    return std::string("ok ") + buf;
  }
  if (cmd == "pread") {
    std::string buf(static_cast<std::size_t>(std::atoi(c.c_str())), '\0');
    ssize_t n = ::pread(fd(a), buf.data(), buf.size(), std::atoll(b.c_str()));
    return n < 0 ? fail() : "ok " + buf.substr(0, static_cast<std::size_t>(n));
  }
  if (cmd == "truncate") return ::truncate(a.c_str(), std::atoll(b.c_str())) == 0 ? "ok" : fail();
  if (cmd == "chmod")
    return ::chmod(a.c_str(), static_cast<mode_t>(std::strtol(b.c_str(), nullptr, 8))) == 0 ? "ok" : fail();
  if (cmd == "utime") return ::utimensat(AT_FDCWD, a.c_str(), nullptr, 0) == 0 ? "ok" : fail();
  if (cmd == "access") {
    int m = 0;
    for (char ch : b) m |= ch == 'r' ? R_OK : ch == 'w' ? W_OK : ch == 'x' ? X_OK : F_OK;
    return ::access(a.c_str(), m) == 0 ? "ok" : fail();
  }
  if (cmd == "mkdir") return ::mkdir(a.c_str(), 0777) == 0 ? "ok" : fail();
  if (cmd == "rmdir") return ::rmdir(a.c_str()) == 0 ? "ok" : fail();
  if (cmd == "unlink") return ::unlink(a.c_str()) == 0 ? "ok" : fail();
  if (cmd == "rename") return ::rename(a.c_str(), b.c_str()) == 0 ? "ok" : fail();
  if (cmd == "rename-new")
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0 ? "ok" : fail();
  if (cmd == "statfs") {
    struct statvfs v;
    return ::statvfs(a.c_str(), &v) == 0 ? "ok " + std::to_string(v.f_bsize) : fail();
  }
  if (cmd == "list") {
    DIR* d = opendir(a.c_str());
    if (d == nullptr) return fail();
    std::string out = "ok";
    errno = 0;
    while (dirent* e = readdir(d)) out += std::string(" ") + e->d_name;
    int e = errno;
    closedir(d);
    if (e != 0) return "err " + std::to_string(e);
    return out;
  }
  if (cmd == "getx") {
    char buf[64];
    ssize_t n = getxattr(a.c_str(), "user.DOSATTRIB", buf, sizeof buf);
    return n < 0 ? fail() : "ok " + std::string(buf, static_cast<std::size_t>(n));
  }
  if (cmd == "setx") return setxattr(a.c_str(), "user.DOSATTRIB", b.data(), b.size(), 0) == 0 ? "ok" : fail();
  return "err " + std::to_string(EINVAL);
}

}  // namespace

int main(int argc, char** argv) {
  std::cout.setf(std::ios::unitbuf);
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) {
    std::uint32_t m;
    if (!share_mode(argv[3], m)) return 2;
    int f = ::open(argv[2], O_RDONLY);
    if (f < 0 || ioctl(f, ACS_IOC_SET_SHARE, &m) != 0) {
      std::cout << fail() << "\n";
      return 1;
    }
    std::cout << "held\n";
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    ::close(f);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "open") == 0) {
    int f = ::open(argv[2], open_flags(argv[3]), 0666);
    if (f < 0) {
      std::cout << fail() << "\n";
      return 1;
    }
    ::close(f);
    std::cout << "ok\n";
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "leave") == 0) {
    int f = ::open(argv[2], open_flags(argv[3]), 0666);
    std::cout << (f < 0 ? fail() : "ok") << "\n";
    _exit(f < 0 ? 1 : 0);
  }
  std::string line;
  while (std::getline(std::cin, line)) std::cout << run(line) << "\n";
  return 0;
}
