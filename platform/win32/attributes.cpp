#include "platform/win32/attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <cerrno>
#include <cstdio>

#include "platform/win32/drives.h"

namespace win32 {
namespace {

constexpr const char* kAttributeName = "user.DOSATTRIB";

// The attribute bits a file keeps besides the folder bit: the low byte of the DOS attributes.
constexpr DWORD kStoredBits = 0xFF & ~FILE_ATTRIBUTE_DIRECTORY;

// The value of the text "0x%x" (also as the first part of a longer value, up to a zero byte, as
// other programs that share this attribute write it); false for anything else.
bool parse_attribute_text(const char* text, std::size_t size, DWORD* value) {
  if (size < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  DWORD v = 0;
  std::size_t i = 2;
  for (; i < size && text[i] != '\0'; ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0 || i >= 10) return false;
    v = v * 16 + static_cast<DWORD>(digit);
  }
  if (i == 2) return false;
  *value = v;
  return true;
}

enum class Read { ok, absent, failed };

// Reads user.DOSATTRIB of a path of this machine; errno is kept on failure.
Read read_attribute(const std::string& native, DWORD* value) {
  char text[64];
  ssize_t n = ::getxattr(native.c_str(), kAttributeName, text, sizeof text);
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return Read::absent;
    if (errno != ERANGE) return Read::failed;
    // Longer than any value of ours: read it whole and take its first part.
    ssize_t size = ::getxattr(native.c_str(), kAttributeName, nullptr, 0);
    if (size < 0) return errno == ENODATA || errno == ENOTSUP ? Read::absent : Read::failed;
    std::string whole(static_cast<std::size_t>(size), '\0');
    n = ::getxattr(native.c_str(), kAttributeName, whole.data(), whole.size());
    if (n < 0) return errno == ENODATA || errno == ENOTSUP ? Read::absent : Read::failed;
    return parse_attribute_text(whole.data(), static_cast<std::size_t>(n), value) ? Read::ok : Read::absent;
  }
  // A value of another form carries none of the bits we know.
  return parse_attribute_text(text, static_cast<std::size_t>(n), value) ? Read::ok : Read::absent;
}

DWORD fail(DWORD error) {
  SetLastError(error);
  return INVALID_FILE_ATTRIBUTES;
}

}  // namespace

DWORD GetFileAttributes(const std::string& path) {
  std::string native;
  if (!native_path(path, &native)) return INVALID_FILE_ATTRIBUTES;
  if (native.empty()) return fail(ERROR_PATH_NOT_FOUND);
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0) return fail(error_from_errno(errno));
  DWORD kind = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
  DWORD stored = 0;
  switch (read_attribute(native, &stored)) {
    case Read::ok: break;
    case Read::absent: stored = 0; break;  // (a drive's file system always answers)
    case Read::failed: return fail(error_from_errno(errno));
  }
  SetLastError(ERROR_SUCCESS);
  return (stored & ~FILE_ATTRIBUTE_DIRECTORY) | kind;
}

bool SetFileAttributes(const std::string& path, DWORD attributes) {
  std::string native;
  if (!native_path(path, &native)) return false;
  if (native.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0) {
    SetLastError(error_from_errno(errno));
    return false;
  }
  if (attributes & ~(kStoredBits | FILE_ATTRIBUTE_DIRECTORY)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  char text[16];
  int n = std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(attributes & kStoredBits));
  if (::setxattr(native.c_str(), kAttributeName, text, static_cast<std::size_t>(n), 0) != 0) {
    SetLastError(error_from_errno(errno));
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace win32
