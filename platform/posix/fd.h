// Owners of the system's descriptors: a file descriptor and a folder listing stream that close
// themselves when they go, so no path out of a function leaves one open.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

namespace acs::posix {

// A file descriptor, closed when its owner goes. A borrowed one (Fd::borrow) is only used, never
// closed: another owner keeps it open for longer.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  static Fd borrow(int fd) {
    Fd f(fd);
    f.owned_ = false;
    return f;
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_), owned_(o.owned_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      owned_ = o.owned_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes it now (when owned).
  void reset() {
    if (fd_ >= 0 && owned_) ::close(fd_);
    fd_ = -1;
  }
  // Gives it up without closing it.
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes it now and answers what the close says: 0, or its errno. An interrupted close has
  // closed the descriptor all the same on Linux, so EINTR counts as closed.
  int close() {
    if (fd_ < 0 || !owned_) {
      fd_ = -1;
      return 0;
    }
    const int f = release();
    return ::close(f) == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_ = -1;
  bool owned_ = true;
};

// A listing stream of a folder (DIR*), closed when its owner goes.
class Dir {
 public:
  Dir() = default;
  // A listing of the open folder, which the stream then owns. On failure the descriptor is closed
  // all the same and the Dir is empty, with errno telling why.
  static Dir of(Fd folder) {
    Dir d;
    if (!folder.valid()) return d;
    d.d_ = fdopendir(folder.get());
    if (d.d_ != nullptr)
      folder.release();
    else {
      const int e = errno;
      folder.reset();
      errno = e;
    }
    return d;
  }
  Dir(Dir&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
  Dir& operator=(Dir&& o) noexcept {
    if (this != &o) {
      reset();
      d_ = o.d_;
      o.d_ = nullptr;
    }
    return *this;
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() { reset(); }

  DIR* get() const { return d_; }
  bool valid() const { return d_ != nullptr; }
  // The stream's own descriptor, for calls relative to the folder.
  int fd() const { return d_ != nullptr ? dirfd(d_) : -1; }
  // The next entry; nullptr at the end.
  dirent* next() { return d_ != nullptr ? readdir(d_) : nullptr; }
  void reset() {
    if (d_ != nullptr) closedir(d_);
    d_ = nullptr;
  }

 private:
  DIR* d_ = nullptr;
};

}  // namespace acs::posix
