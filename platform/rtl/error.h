// The run-time error of acsdesk: a failed file operation, conversion or list index throws it. No
// handler of the program catches it; the application's top-level handler shows its text.
#pragma once

#include <stdexcept>
#include <string>

namespace rtl {

class RuntimeError : public std::runtime_error {
 public:
  explicit RuntimeError(const std::string& message, int io_code = 0)
      : std::runtime_error(message), io_code_(io_code) {}
  // The input/output error code (2 file not found, 5 access denied, ...), or 0 when the error is
  // not an input/output error.
  int io_code() const noexcept { return io_code_; }

 private:
  int io_code_;
};

// The text of an input/output error code: "File not found" for 2, ..., "I/O error %d" otherwise.
std::string io_error_text(int code);

// The input/output error code for a C library errno value.
int io_code_from_errno(int error_number);

// Throws the input/output error of a C library errno value.
[[noreturn]] void throw_io_error(int error_number);

// Throws the input/output error of a failed open of `path`: like throw_io_error, except that a
// missing folder on the way to the file gives "Invalid filename" (3) rather than "File not found".
[[noreturn]] void throw_open_error(int error_number, const std::string& path);

}  // namespace rtl
