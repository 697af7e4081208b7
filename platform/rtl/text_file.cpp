#include "platform/rtl/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "platform/posix/fd.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/error.h"
#include "platform/rtl/scratch_file.h"

namespace rtl {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Writes all of `data`; returns 0 or the errno of the failure.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int open_checked(const std::string& path, int flags, mode_t mode = 0) {
  if (path.empty()) throw RuntimeError(io_error_text(3), 3);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_open_error(errno, path);
  return fd;
}

// A folder can be opened for reading, but it is not a file.
void refuse_folder(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw RuntimeError(io_error_text(5), 5);
  }
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string encoded_line(std::string_view line) {
  std::string out = utf8_to_ansi(line);
  out += "\r\n";
  return out;
}

}  // namespace

bool file_exists(std::string_view name) {
  struct stat st {};
  const std::string path = native_path(name);
  return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// ---- TextReader

TextReader::TextReader(std::string_view name) : path_(native_path(name)) {
  fd_ = open_checked(path_, O_RDONLY);
  refuse_folder(fd_);
}

TextReader::~TextReader() { close(); }

void TextReader::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  exhausted_ = true;
}

bool TextReader::fill() {
  if (exhausted_ || fd_ < 0) return false;
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + kChunk);
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data() + old_size, kChunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    buffer_.resize(old_size);
    throw_io_error(err);
  }
  buffer_.resize(old_size + static_cast<std::size_t>(n));
  if (n == 0) exhausted_ = true;
  return n > 0;
}

bool TextReader::eof() {
  while (pos_ >= buffer_.size()) {
    if (!fill()) return true;
  }
  return false;
}

std::string TextReader::read_line() {
  std::size_t searched = pos_;
  for (;;) {
    const std::size_t lf = buffer_.find('\n', searched);
    if (lf != std::string::npos) {
      std::size_t end = lf;
      if (end > pos_ && buffer_[end - 1] == '\r') --end;
      std::string line = ansi_to_utf8(std::string_view(buffer_).substr(pos_, end - pos_));
      pos_ = lf + 1;
      return line;
    }
    searched = buffer_.size() - pos_;  // offset from pos_, which fill() moves to 0
    if (!fill()) {
      std::string line = ansi_to_utf8(std::string_view(buffer_).substr(pos_));
      pos_ = buffer_.size();
      return line;
    }
  }
}

// ---- TextWriter

TextWriter::TextWriter(std::string_view name, Mode mode) : path_(native_path(name)) {
  if (mode == Mode::rewrite) {
    fd_ = open_checked(path_, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  } else {
    fd_ = open_checked(path_, O_WRONLY | O_APPEND);
  }
}

TextWriter::~TextWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void TextWriter::write_line(std::string_view line) {
  if (fd_ < 0) throw RuntimeError("I/O error 103", 103);  // file not open
  if (const int err = write_all(fd_, encoded_line(line))) throw_io_error(err);
}

void TextWriter::sync() {
  if (fd_ >= 0 && ::fsync(fd_) != 0) throw_io_error(errno);
}

void TextWriter::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw_io_error(errno);
}

// ---- FileReplacement

FileReplacement::FileReplacement(std::string_view name, Existing existing)
    : path_(final_path(native_path(name))) {
  // Through a symbolic link the file it names is replaced, within that file's own folder: the
  // link stays a link and its file gets the new content.
  if (path_.empty()) throw RuntimeError(io_error_text(3), 3);
  // The rules of the file being written as such: it must exist when required, be a file, and be
  // writable. Opening for writing without truncating checks all three and changes nothing.
  struct stat old {};
  bool has_old = false;
  acs::posix::Fd probe;
  do {
    probe = acs::posix::Fd(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  } while (!probe.valid() && errno == EINTR);
  if (probe.valid()) {
    const bool ok = fstat(probe.get(), &old) == 0;
    const int err = errno;
    probe.reset();
    if (!ok) throw_io_error(err);
    if (!S_ISREG(old.st_mode)) throw RuntimeError(io_error_text(5), 5);
    has_old = true;
  } else if (errno == EISDIR) {
    throw RuntimeError(io_error_text(5), 5);
  } else if (errno != ENOENT || existing == Existing::required) {
    throw_open_error(errno, path_);
  }

  if (has_old) {
    old_mode_ = old.st_mode & 07777;
    old_uid_ = old.st_uid;
    old_gid_ = old.st_gid;
    has_old_ = true;
  }
  // The scratch file is its owner's only while it is written: it may hold password hashes and
  // keys. It takes the old file's permissions once it is complete, just before the rename.
  ScratchFile scratch;
  if (const int err = create_scratch_file(path_, &scratch)) throw_open_error(err, path_);
  fd_ = scratch.fd;
  temp_path_ = scratch.path;
}

FileReplacement::~FileReplacement() {
  if (!committed_) discard();
}

void FileReplacement::discard() noexcept {
  // Removed before it is closed: its lock says it is in use until it is gone.
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileReplacement::flush_buffer() {
  if (fd_ < 0) throw RuntimeError("I/O error 103", 103);  // file not open
  const int err = write_all(fd_, buffer_);
  buffer_.clear();
  if (err != 0) {
    discard();
    throw_io_error(err);
  }
}

void FileReplacement::write_line(std::string_view line) {
  buffer_ += encoded_line(line);
  if (buffer_.size() >= kChunk) flush_buffer();
}

void FileReplacement::commit() {
  if (committed_) return;
  flush_buffer();
  if (has_old_) {
    // The new file keeps the old one's permissions (and owner, where we may set it).
    if (geteuid() == 0 && fchown(fd_, old_uid_, old_gid_) != 0) {
      // Kept as the new file's owner made it: the mode below still holds.
    }
    if (fchmod(fd_, old_mode_) != 0) {
      const int err = errno;
      discard();
      throw_io_error(err);
    }
  }
  if (::fsync(fd_) != 0) {
    const int err = errno;
    discard();
    throw_io_error(err);
  }
  // Renamed while it is still open, so that its lock keeps it ours up to the rename.
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    discard();
    throw_open_error(err, path_);
  }
  temp_path_.clear();
  committed_ = true;
  // What was written is on disk already (fsync): a failing close changes nothing of it.
  ::close(fd_);
  fd_ = -1;
  // Make the rename itself durable; a folder that cannot be synced still holds the new file.
  const acs::posix::Fd dir(::open(folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
}

// ---- one-call operations

void append_line_durably(std::string_view name, std::string_view line) {
  const std::string path = native_path(name);
  acs::posix::Fd fd(open_checked(path, O_WRONLY | O_APPEND));
  struct stat before {};
  const bool sized = fstat(fd.get(), &before) == 0;
  if (sized && S_ISDIR(before.st_mode)) throw RuntimeError(io_error_text(5), 5);
  int err = write_all(fd.get(), encoded_line(line));
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err != 0) {
    // Take back a part-written line, so the file never ends in half a line.
    if (sized && S_ISREG(before.st_mode) && ftruncate(fd.get(), before.st_size) != 0) {
      // Nothing more to take back with: the write's own error is the one reported.
    }
    throw_io_error(err);
  }
  if (const int e = fd.close()) throw_io_error(e);
}

void empty_file(std::string_view name) {
  const std::string path = native_path(name);
  acs::posix::Fd fd(open_checked(path, O_WRONLY | O_TRUNC));
  if (::fsync(fd.get()) != 0) throw_io_error(errno);
  if (const int e = fd.close()) throw_io_error(e);
}

}  // namespace rtl
