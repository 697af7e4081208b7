/*
 * Turns the raw start arguments into a StartPlan, or stops at the first failed check with an errno
 * value and a message. Both folders are resolved before they are compared, because the later
 * checks work on plain text. The plan is written only after the last check, so a refused start
 * leaves the caller's plan unchanged.
 */
#include "acsifs/fuse/startup_checks.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "platform/posix/mount_table.h"
#include "platform/text/text.h"

namespace acs::ifs {

namespace {

// The path with every link and ".." resolved; when it cannot be, the reason goes to error and the
// errno value to e.
std::string resolved(const std::string& path, const char* what, std::string& error, int& e) {
  // With a null buffer realpath allocates the result, which must be freed; it fails when a part of
  // the path does not exist.
  char* full = realpath(path.c_str(), nullptr);
  if (full == nullptr) {
    e = errno;
    error = std::string(what) + " " + path + ": " + std::strerror(e);
    return {};
  }
  std::string out = full;
  std::free(full);
  return out;
}

// The character after the prefix must be a slash: /srv/a lies inside /srv, but /srvx does not. The
// root already ends in one, so it is a case of its own.
bool inside(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            (folder == "/" || path[folder.size()] == '/'));
}

}  // namespace

bool served_by_acsifs(const std::string& path) {
  for (const auto& m : posix::read_mount_table())
    if (m.type == "fuse.acsifs" && m.mount_point == path) return true;
  return false;
}

int check_start(char drive_letter, const std::string& backing_folder, const std::string& mount_point,
                StartPlan& plan, std::string& error) {
  const char letter = text::upper_latin(drive_letter);
  if (letter < 'A' || letter > 'Z') {
    error = "the drive letter must be one of A to Z";
    return EINVAL;
  }
  int unresolved = 0;
  const std::string backing = resolved(backing_folder, "backing folder", error, unresolved);
  if (unresolved != 0) return unresolved;
  // A failure here is not returned at once: ENOTCONN means a dead mount and gets its own message
  // below.
  const std::string mount = resolved(mount_point, "mount point", error, unresolved);
  // What a host that died leaves behind: the mount stays and answers nothing until it is detached.
  const auto dead_mount = [&error, &mount_point] {
    error = "mount point " + mount_point +
            " is a dead mount (the host that served it has ended); clear it with: umount -l " + mount_point;
    return ENOTCONN;
  };
  if (unresolved == ENOTCONN) return dead_mount();
  if (unresolved != 0) return unresolved;
  struct stat st;
  if (stat(backing.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "backing folder " + backing + " is not a folder";
    return ENOTDIR;
  }
  struct stat mst;
  if (stat(mount.c_str(), &mst) != 0 && errno == ENOTCONN) return dead_mount();
  if (stat(mount.c_str(), &mst) != 0 || !S_ISDIR(mst.st_mode)) {
    error = "mount point " + mount + " is not a folder";
    return ENOTDIR;
  }
  if (served_by_acsifs(mount)) {
    error = "mount point " + mount + " is already served by acsifs; stop that host first (fusermount3 -u " +
            mount + ")";
    return EBUSY;
  }
  // One group or other bit is enough to refuse the folder: 0750 & 077 leaves 050, while 0700
  // leaves 0.
  if ((st.st_mode & 077) != 0) {
    error = "backing folder " + backing + " must be reachable by its owner only (chmod 700)";
    return EPERM;
  }
  if (inside(backing, mount) || inside(mount, backing)) {
    error = "the backing folder and the mount point must not lie inside each other";
    return EINVAL;
  }
  plan.letter = letter;
  // For C this gives 'C' - 'A' + 1 = 3.
  plan.drive = letter - 'A' + 1;
  plan.backing = backing;
  plan.mountpoint = mount;
  return 0;
}

}  // namespace acs::ifs
