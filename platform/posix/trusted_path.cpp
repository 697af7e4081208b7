#include "platform/posix/trusted_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace acs::posix {

bool plain_absolute_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace {

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// One entry of the walk: what it is, who owns it, who may write it.
bool trusted_entry(const std::string& path, TrustedKind kind, bool sticky_will_do, const TrustRule& rule,
                   std::string* why) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    *why = "cannot inspect " + path + ": " + std::strerror(errno);
    return false;
  }
  if (kind == TrustedKind::folder && !S_ISDIR(st.st_mode)) {
    *why = path + (S_ISLNK(st.st_mode) ? " is not a folder: it is a link" : " is not a folder");
    return false;
  }
  if (kind == TrustedKind::file && !S_ISREG(st.st_mode)) {
    *why = path + (S_ISLNK(st.st_mode) ? " is not a plain file: it is a link" : " is not a plain file");
    return false;
  }
  if (st.st_uid != 0 && (rule.also == TrustRule::kRootOnly || st.st_uid != rule.also)) {
    *why = path + (rule.also == TrustRule::kRootOnly ? " is not root's" : " is owned by another user");
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(sticky_will_do && (st.st_mode & S_ISVTX) != 0)) {
    *why = path + " is writable by group or others";
    return false;
  }
  return true;
}

}  // namespace

bool trusted_path(const std::string& path, TrustedKind kind, const TrustRule& rule, std::string* why,
                  std::string* failed) {
  std::string unused;
  if (failed == nullptr) failed = &unused;
  *failed = path;
  if (!plain_absolute_path(path)) {
    *why = path + " is not a plain absolute path";
    return false;
  }
  const bool sticky_itself = kind == TrustedKind::folder && rule.sticky_itself;
  if (!trusted_entry(path, kind, sticky_itself, rule, why)) return false;
  for (std::string up = path; up != "/";) {
    up = folder_of(up);
    *failed = up;
    if (!trusted_entry(up, TrustedKind::folder, true, rule, why)) return false;
  }
  failed->clear();
  return true;
}

}  // namespace acs::posix
