#include "acsifs/program/socket_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix/trusted_path.h"

namespace acsifs {
namespace {

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder and every folder above it up to /: root's, writable by root alone; a sticky folder
// above it will do, and for the folder itself when it only holds the link.
bool roots_chain(const std::string& folder, bool holds_the_link, std::string& why) {
  acs::posix::TrustRule rule;
  rule.sticky_itself = holds_the_link;
  return acs::posix::trusted_path(folder, acs::posix::TrustedKind::folder, rule, &why);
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
  if (!roots_chain(folder_of(path), true, why)) return refuse(why);

  std::vector<char> buffer(4096);
  const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0) return refuse(std::string("cannot read it: ") + std::strerror(errno));
  if (static_cast<std::size_t>(n) >= buffer.size()) return refuse("its target is too long");
  const std::string target(buffer.data(), static_cast<std::size_t>(n));
  if (target == "/" || !acs::posix::plain_absolute_path(target)) return refuse("it does not lead by a plain absolute path: " + target);

  const std::string folder = folder_of(target);
  struct stat fst {};
  if (lstat(folder.c_str(), &fst) != 0 && errno == ENOENT) {
    // The service's runtime folder, gone with the service: made again where only root could.
    if (!roots_chain(folder_of(folder), false, why)) return refuse(why);
    const mode_t old_mask = umask(022);
    const int made = mkdir(folder.c_str(), 0755);
    const int saved = errno;
    umask(old_mask);
    if (made != 0 && saved != EEXIST) return refuse("cannot make " + folder + ": " + std::strerror(saved));
  }
  if (!roots_chain(folder, false, why)) return refuse(why);
  if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse("it leads to another link");
  served = target;
  return true;
}

}  // namespace acsifs
