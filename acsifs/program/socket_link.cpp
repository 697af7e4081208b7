#include "acsifs/program/socket_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace acsifs {
namespace {

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// A folder only root may change: a real folder (not a link), root's, and writable by nobody else,
// unless `sticky_will_do` and it is sticky (where nobody may rename or remove another's entry).
bool roots_folder(const std::string& path, bool sticky_will_do, std::string& why) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    why = "cannot inspect " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = path + " is not a folder";
    return false;
  }
  if (st.st_uid != 0) {
    why = path + " is not root's";
    return false;
  }
  if (writable_by_others(st) && !(sticky_will_do && (st.st_mode & S_ISVTX) != 0)) {
    why = path + " is writable by group or others";
    return false;
  }
  return true;
}

// The folder and every folder above it up to /: root's, writable by root alone; a sticky folder
// above it will do.
bool roots_chain(const std::string& folder, std::string& why) {
  if (!roots_folder(folder, false, why)) return false;
  for (std::string up = folder; up != "/";) {
    up = folder_of(up);
    if (!roots_folder(up, true, why)) return false;
  }
  return true;
}

// An absolute path of plain names: no empty, "." or ".." part, so the path says where it leads.
bool plain_absolute(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool socket_behind_link(const std::string& path, std::string& served, std::string& error) {
  served = path;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;  // no link: as it is
  auto refuse = [&](const std::string& why) {
    error = "the socket path " + path + " is a link the host does not follow (" + why +
            "): remove it, or give the socket's own path with --socket";
    return false;
  };
  if (st.st_uid != 0) return refuse("the link is not root's");
  std::string why;
  if (!roots_folder(folder_of(path), true, why)) return refuse(why);

  std::vector<char> buffer(4096);
  const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0) return refuse(std::string("cannot read it: ") + std::strerror(errno));
  if (static_cast<std::size_t>(n) >= buffer.size()) return refuse("its target is too long");
  const std::string target(buffer.data(), static_cast<std::size_t>(n));
  if (!plain_absolute(target)) return refuse("it does not lead by a plain absolute path: " + target);

  const std::string folder = folder_of(target);
  struct stat fst {};
  if (lstat(folder.c_str(), &fst) != 0 && errno == ENOENT) {
    // The service's runtime folder, gone with the service: made again where only root could.
    if (!roots_chain(folder_of(folder), why)) return refuse(why);
    const mode_t old_mask = umask(022);
    const int made = mkdir(folder.c_str(), 0755);
    const int saved = errno;
    umask(old_mask);
    if (made != 0 && saved != EEXIST) return refuse("cannot make " + folder + ": " + std::strerror(saved));
  }
  if (!roots_chain(folder, why)) return refuse(why);
  if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse("it leads to another link");
  served = target;
  return true;
}

}  // namespace acsifs
