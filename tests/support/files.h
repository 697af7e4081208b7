// Test helpers: files read and written whole, as raw bytes, and bytes to fill them with.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace testing_support {

// The bytes of a file; none when it cannot be read, so that a file that is missing (or not yet
// written, for a test that waits for it) compares unequal to what was expected.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes of a file; throws when it cannot be read.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the file (or empties it) and writes the bytes; throws when it cannot. The folder it is in
// must be there.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) { write_file(path, bytes); }

// LENGTH bytes of every value, the byte at i being (i * 37 + SEED) mod 256: few distinct 2-byte
// blocks, so that long files are quick to encrypt.
inline std::string pattern(std::size_t length, unsigned seed = 5) {
  std::string b(length, '\0');
  for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<char>((i * 37 + seed) & 0xFF);
  return b;
}

// LENGTH letters whose run differs from each 4096-byte page to the next, so that a page read from
// the wrong place of a file shows.
inline std::string page_pattern(std::size_t length) {
  std::string s(length, '\0');
  for (std::size_t i = 0; i < length; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

}  // namespace testing_support
