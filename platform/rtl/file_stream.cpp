/*
 * Wraps one system file descriptor, opened in the constructor and released by close() or the
 * destructor. Reads and writes repeat the system call until the requested count is reached,
 * because one call may transfer less or be interrupted by a signal. Failures become run-time
 * errors built from errno.
 */
#include "platform/rtl/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "platform/rtl/error.h"
#include "platform/rtl/file_names.h"

namespace rtl {
namespace {

// Input/output code 100: the file ended before the bytes asked for.
constexpr int kReadBeyondEnd = 100;

}  // namespace

FileStream::FileStream(const std::string& name, Mode mode) : path_(native_path(name)) {
  const bool creating = mode != Mode::open_read;
  const bool owner_only = mode == Mode::create_private;
  const int flags = creating ? O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC : O_RDONLY | O_CLOEXEC;
  do {
    fd_ = ::open(path_.c_str(), flags, owner_only ? 0600 : 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw_open_error(errno, path_);
  // The mode given to open applies only to a file it creates; one that already existed keeps its
  // permissions until this call.
  if (owner_only && ::fchmod(fd_, 0600) != 0) {
    // Saved first because close may change errno. The descriptor is closed here since no
    // destructor runs when a constructor throws.
    const int error = errno;
    ::close(fd_);
    throw_io_error(error);
  }
  if (mode == Mode::open_read) {
    // A folder opens for reading on this system but is not a file to read.
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
      // If fstat failed, st is still zeroed and is no folder, so errno is used.
      const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
      ::close(fd_);
      fd_ = -1;
      throw_io_error(error);
    }
  }
}

FileStream::~FileStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileStream::read(void* buffer, std::size_t n) {
  auto* p = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd_, p + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_io_error(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void FileStream::read_buffer(void* buffer, std::size_t n) {
  // On failure the buffer may already hold the bytes that were read.
  if (read(buffer, n) != n) throw RuntimeError(io_error_text(kReadBeyondEnd), kReadBeyondEnd);
}

void FileStream::write(const void* buffer, std::size_t n) {
  const auto* p = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t put = ::write(fd_, p + done, n - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw_io_error(errno);
    }
    // A write that takes nothing without an error number means the disk is full.
    if (put == 0) throw_io_error(ENOSPC);
    done += static_cast<std::size_t>(put);
  }
}

std::int64_t FileStream::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw_io_error(errno);
  return static_cast<std::int64_t>(st.st_size);
}

void FileStream::flush() {
  if (::fsync(fd_) != 0) throw_io_error(errno);
}

void FileStream::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  // Cleared before closing, so neither a second call nor the destructor closes the number again
  // after it may have been reused for another file.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw_io_error(errno);
}

}  // namespace rtl
