// The stick's private mount beneath the drive, and unmounting it (and the drive) without a hang.
#include "removable_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "acsifs/journal/host_log.h"
#include "platform/posix/mount_table.h"
#include "removable_run.h"

namespace acs::removable {

using acs::ifs::log_line;
using acs::ifs::LogLevel;
using acs::posix::mount_at;

namespace {

// Sets error only on failure; mount_private needs the exact errno to choose between giving up and
// trying FUSE.
bool kernel_mount(const std::string& dev, const std::string& dir, const std::string& type,
                  const std::string& options, int& error) {
  if (mount(dev.c_str(), dir.c_str(), type.c_str(), MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME,
            options.c_str()) == 0)
    return true;
  error = errno;
  return false;
}

}  // namespace

std::string errno_text(int e) { return std::strerror(e); }

// Writing to a connection's abort file makes the requests waiting on it fail rather than hang. A
// failure here is only logged, so unmount still goes on to detach.
void abort_fuse_connection(unsigned minor) {
  const std::string path = "/sys/fs/fuse/connections/" + std::to_string(minor) + "/abort";
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    log_line(LogLevel::warning,
             "cannot cut the FUSE connection " + std::to_string(minor) + ": " + errno_text(errno));
    return;
  }
  if (write(fd, "1", 1) != 1)
    log_line(LogLevel::warning,
             "cannot cut the FUSE connection " + std::to_string(minor) + ": " + errno_text(errno));
  close(fd);
}

// Unmounts a mount at `path`; one still in use is detached, and a FUSE one cut, so nothing hangs.
void unmount(const std::string& path, const std::string& what) {
  // Nothing mounted there means nothing to do, so a repeated call does no harm.
  auto m = mount_at(path);
  if (!m) return;
  if (umount2(path.c_str(), 0) == 0) return;
  // Saved at once, because later calls may overwrite errno.
  const int e = errno;
  log_line(LogLevel::warning,
           what + " at " + path + " is still in use (" + errno_text(e) + "): detaching it");
  if (m->type.rfind("fuse", 0) == 0) abort_fuse_connection(m->minor);
  // MNT_DETACH takes the mount out of the folder tree at once, even while busy; the kernel
  // finishes the unmount when its last user lets go.
  if (umount2(path.c_str(), MNT_DETACH) != 0)
    log_line(LogLevel::error, "cannot unmount " + what + " at " + path + ": " + errno_text(errno));
}

// Makes a folder owned by root with the mode, or checks that the one there is such a folder.
bool root_folder(const std::string& path, mode_t mode, std::string& error) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    error = "cannot make " + path + ": " + errno_text(errno);
    return false;
  }
  struct stat st;
  // lstat does not follow a link, so a symbolic link at the path is refused even when it leads to
  // a folder of root's.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
    error = path + " is not a folder of root's";
    return false;
  }
  // This also serves a folder just made, since mkdir's mode passes through the umask: 0755 asked
  // for under umask 0077 arrives as 0700.
  if ((st.st_mode & 07777) != mode && chmod(path.c_str(), mode) != 0) {
    error = "cannot set the mode of " + path + ": " + errno_text(errno);
    return false;
  }
  return true;
}

// Reads b.fs and fills in driver, fuse and read_only. The kernel's file system is tried first and
// a FUSE program only if the kernel lacks it. After false, b may be partly filled, as driver and
// fuse are set before the outcome is known.
bool mount_private(const std::string& dev, const std::string& dir, const Config& c, Backing& b,
                   std::string& error) {
  // The masks strip all rights of group and others: 0777 without 0077 leaves 0700, so only root
  // gets in beneath the drive.
  const std::string owner = "uid=0,gid=0,fmask=0077,dmask=0077";
  std::string kernel_type = b.fs == "ntfs" ? "ntfs3" : b.fs;
  // For vfat the whole text is "uid=0,gid=0,fmask=0077,dmask=0077,flush,utf8".
  std::string kernel_options = owner + (b.fs == "vfat" ? ",flush,utf8" : ",iocharset=utf8");
  int e = 0;
  if (kernel_mount(dev, dir, kernel_type, kernel_options, e)) {
    b.driver = "the kernel's " + kernel_type;
    return true;
  }
  // ENODEV is mount's answer for a file system type the kernel does not have. With any other error
  // the kernel knows the type but could not mount this stick, so no FUSE program is tried on it.
  if (e != ENODEV) {
    error = "the kernel's " + kernel_type + " cannot mount it: " + errno_text(e);
    return false;
  }
  // No such file system in the kernel: a FUSE one.
  std::vector<std::string> args;
  const std::string safe = "nosuid,nodev,noexec,noatime";
  if (b.fs == "exfat") {
    args = {find_program("mount.exfat-fuse"), "-o", safe + "," + owner, dev, dir};
    b.driver = "exfat-fuse (FUSE; the kernel has no exfat)";
  } else if (b.fs == "vfat") {
    // Used twice: for fusefat's own option here, and again in the remount below, because a bind
    // remount sets the mount point's flags afresh and would otherwise leave read-only out.
    b.read_only = !c.fusefat_write;
    args = {find_program("fusefat"), "-o",
            std::string(b.read_only ? "ro" : "rw+") + "," + safe + ",uid=0,gid=0,umask=0077", dev, dir};
    b.driver =
        std::string("fusefat (FUSE; the kernel has no vfat)") +
        (b.read_only ? ", read-only: fusefat writes wrong short names (fusefat-write yes allows writing)"
                     : "");
  } else {
    args = {find_program("ntfs-3g"), "-o", safe + ",uid=0,gid=0,umask=0077", dev, dir};
    b.driver = "ntfs-3g (FUSE; the kernel has no ntfs3)";
  }
  // Checked before run, so a missing program is reported as not installed rather than as a failed
  // mount.
  if (args[0].empty()) {
    error = "the kernel has no " + kernel_type + " and the FUSE program for " + b.fs + " is not installed";
    return false;
  }
  b.fuse = true;
  const int status = run(args);
  // Exit status 0 alone is not enough: the mount must also appear in the mount table.
  if (status != 0 || !mount_at(dir)) {
    error = args[0] + " cannot mount it (exit status " + std::to_string(status) + ")";
    return false;
  }
  // Not every FUSE program passes nosuid, nodev and noexec on to its mount: they are set on the
  // mount point itself.
  if (mount(nullptr, dir.c_str(), nullptr,
            MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME |
                (b.read_only ? MS_RDONLY : 0),
            nullptr) != 0) {
    // The error text is built before umount2, which may change errno. The detach then keeps a
    // failed call from leaving the stick mounted without these flags.
    error = "cannot make the mount nosuid, nodev and noexec: " + errno_text(errno);
    umount2(dir.c_str(), MNT_DETACH);
    return false;
  }
  return true;
}

// The order of the tests matters: vfat through the kernel is taken first, so the later vfat test
// is reached only for fusefat. The exfat text holds for the kernel's driver and the FUSE one
// alike, and ntfs falls through to the last line.
std::string attributes_note(const Backing& b) {
  if (b.fs == "vfat" && !b.fuse)
    return "DOS attributes are the FAT file system's own bits, kept on the stick";
  if (b.fs == "exfat")
    return "DOS attributes: this exFAT driver stores none, so read-only, hidden, system and archive set "
           "through the drive are kept in memory until the stick is removed; names, folders, data and "
           "times are kept on the stick";
  if (b.fs == "vfat")
    return "DOS attributes: fusefat stores none, so those set through the drive are kept in memory until the "
           "stick is removed";
  return "DOS attributes are kept in user.DOSATTRIB where the file system stores it, in memory otherwise";
}

}  // namespace acs::removable
