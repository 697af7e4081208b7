#include "platform/win32/drives.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/mount_table.h"
#include "platform/rtl/error.h"
#include "platform/rtl/file_names.h"
#include "platform/win32/internal.h"

namespace win32 {

namespace {

// What the host answered for a letter: the drive's root, and whether it was a mount point then. A
// root that was mounted and no longer is means the drive has gone (its stick pulled, its host
// stopped): the letter is asked again, so the program meets "no drive" instead of the empty folder
// left behind.
struct DriveRoot {
  std::string path;
  bool mounted = false;
};
std::mutex drives_mutex;
std::map<char, DriveRoot> drive_roots;

// Whether path is a mount point of this process's mount table. It reads the table, not the path,
// so asking never reaches the drive's file system (nor its guard, nor its activity log).
bool is_mount_point(const std::string& path) { return acs::posix::mount_at(path).has_value(); }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

void forget_drive_mappings() {
  std::lock_guard lock(drives_mutex);
  drive_roots.clear();
}

bool is_drive_path(std::string_view path) { return path.size() >= 2 && path[1] == ':' && is_letter(path[0]); }

bool split_drive_path(std::string_view path, char* letter, std::vector<std::string>* names) {
  if (path.find('\0') != std::string_view::npos || !is_drive_path(path)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  // The names below the drive's root, with "." and ".." resolved; never above the root.
  std::vector<std::string> out;
  std::string_view rest = path.substr(2);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view name = rest.substr(start, end - start);
    if (name == "..") {
      if (out.empty()) {
        SetLastError(ERROR_BAD_PATHNAME);
        return false;
      }
      out.pop_back();
    } else if (!name.empty() && name != ".") {
      out.emplace_back(name);
    }
    start = end + 1;
  }
  *letter = upper(path[0]);
  *names = std::move(out);
  return true;
}

bool native_path(std::string_view path, std::string* native) {
  if (path.find('\0') != std::string_view::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (!is_drive_path(path)) {
    *native = rtl::native_path(path);
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  char letter = 0;
  std::vector<std::string> names;
  if (!split_drive_path(path, &letter, &names)) return false;
  std::string root;
  {
    std::lock_guard lock(drives_mutex);
    auto it = drive_roots.find(letter);
    if (it != drive_roots.end()) {
      if (it->second.mounted && !is_mount_point(it->second.path)) {
        drive_roots.erase(it);  // the drive has gone: ask the host again
      } else {
        root = it->second.path;
      }
    }
  }
  if (root.empty()) {
    if (DWORD e = internal::current_channel().query_drive(letter, &root)) {
      SetLastError(e);
      return false;
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const bool mounted = is_mount_point(root);
    std::lock_guard lock(drives_mutex);
    drive_roots[letter] = DriveRoot{root, mounted};
  }
  std::string out = root;
  for (const std::string& name : names) {
    if (out.back() != '/') out += '/';
    out += name;
  }
  *native = std::move(out);
  SetLastError(ERROR_SUCCESS);
  return true;
}

std::string native_path_of(std::string_view path) {
  std::string native;
  if (!native_path(path, &native)) {
    int code = static_cast<int>(GetLastError());
    throw rtl::RuntimeError(rtl::io_error_text(code), code);
  }
  return native;
}

std::string drive_path_of(const std::string& native) {
  std::lock_guard lock(drives_mutex);
  for (const auto& [letter, drive] : drive_roots) {
    const std::string& root = drive.path;
    std::string rest;
    if (native == root) {
      rest = "";
    } else if (root == "/" ? native.size() > 1 && native[0] == '/'
                           : native.size() > root.size() && native.compare(0, root.size(), root) == 0 &&
                                 native[root.size()] == '/') {
      rest = native.substr(root == "/" ? 1 : root.size() + 1);
    } else {
      continue;
    }
    std::string out{letter, ':', '\\'};
    for (char c : rest) out += c == '/' ? '\\' : c;
    while (out.size() > 3 && out.back() == '\\') out.pop_back();
    return out;
  }
  return "";
}

}  // namespace win32
