// A binary file stream: a file opened for reading or created for writing, read and written a
// number of bytes at a time from the current position. Every failure raises rtl::RuntimeError
// with the input/output error of the system's error number.
//
// File names are spelled as for the text files ("users\users_admin.lst", "users/out_e", or an
// absolute path): native_path of file_names.h finds the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtl {

class FileStream {
 public:
  enum class Mode {
    open_read,       // an existing file, for reading
    create,          // created, or emptied when it exists; for reading and writing
    create_private,  // as create, and readable and writable by its owner only, even when it existed
                     // before: for a scratch copy of private data
  };

  FileStream(const std::string& name, Mode mode);
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Reads up to n bytes; gives the number read, less than n only at the end of the file.
  std::size_t read(void* buffer, std::size_t n);
  // Reads exactly n bytes; raises "Read beyond end of file" when the file ends first.
  void read_buffer(void* buffer, std::size_t n);
  // Writes all n bytes.
  void write(const void* buffer, std::size_t n);
  // The length of the file in bytes.
  std::int64_t size() const;
  // Makes what was written durable (on the disk, not only in the system's cache).
  void flush();
  // Closes the file and reports a failure to do so; the destructor closes silently.
  void close();

  // The path of this machine the stream was opened on.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace rtl
