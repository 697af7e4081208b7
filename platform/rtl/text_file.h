// Text files of acsdesk: Windows-1251 on disk, UTF-8 in the program, lines ended by CR LF.
//
// File names are relative to the current folder (or absolute); a backslash separates folders as on
// the workstation, so "users\users.lst" and "users/users.lst" name the same file (native_path of
// file_names.h). Every failure raises rtl::RuntimeError with the input/output error text and code:
// "File not found" (2), "Invalid filename" (3, also a missing folder), "Too many open files" (4),
// "File access denied" (5), "Disk full" (101), otherwise "I/O error %d".
//
// Every operation opens its file, does its work and closes it again; nothing stays open between
// calls of the program.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/file_names.h"

namespace rtl {

// True when the name leads to an existing file.
bool file_exists(std::string_view name);

// A text file opened for reading. A line ends at LF, with a CR just before it dropped; the last line
// needs no end. A CR anywhere else stays part of the line.
class TextReader {
 public:
  explicit TextReader(std::string_view name);
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // True when no character is left to read.
  bool eof();
  // The next line without its end, in UTF-8; a line read past the end is empty.
  std::string read_line();
  void close() noexcept;

 private:
  bool fill();

  std::string path_;
  int fd_ = -1;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool exhausted_ = false;
};

// A text file opened for writing: created or emptied (rewrite), or an existing file opened for
// appending (append; a missing file is "File not found"). Each line is written through at once.
class TextWriter {
 public:
  enum class Mode { rewrite, append };
  TextWriter(std::string_view name, Mode mode);
  ~TextWriter();
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  // Writes the line in Windows-1251 (a character it cannot hold becomes "?") and CR LF.
  void write_line(std::string_view line);
  // Puts what was written on disk (fsync).
  void sync();
  // Closes the file; a failure of the close raises.
  void close();

 private:
  std::string path_;
  int fd_ = -1;
};

// A whole new content for a file, put in place atomically. The lines go to a scratch file in the
// same folder (scratch_file.h: readable by its owner only while it is written, and a scratch file
// that a killed process left behind is removed by the next replacement of the same file); commit()
// gives it the old file's permissions, flushes it to disk and renames it over the file. Until then
// the old file is untouched, and a replacement that is not committed (an error on the way, an
// exception of the caller) removes its scratch file and leaves the old file whole.
class FileReplacement {
 public:
  // required: the file must exist already (else "File not found", or "Invalid filename" for a
  // missing folder) and be writable; optional: the file is created when it does not exist.
  enum class Existing { required, optional };
  FileReplacement(std::string_view name, Existing existing);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Writes the line in Windows-1251 (a character it cannot hold becomes "?") and CR LF.
  void write_line(std::string_view line);
  void commit();

 private:
  void flush_buffer();
  void discard() noexcept;

  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  std::string buffer_;
  bool committed_ = false;
  bool has_old_ = false;  // the file existed: the new one takes its mode and owner
  unsigned old_mode_ = 0;
  unsigned old_uid_ = 0;
  unsigned old_gid_ = 0;
};

// Appends one line and CR LF to an existing file and returns only when it is on disk (fsync). A
// missing file is "File not found" and nothing is written; a write that fails part-way is undone.
void append_line_durably(std::string_view name, std::string_view line);

// Empties an existing file, durably.
void empty_file(std::string_view name);

}  // namespace rtl
