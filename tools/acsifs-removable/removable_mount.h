// The stick's private mount beneath the drive: made with the kernel's file system where the kernel
// has one and a FUSE one otherwise, always nosuid, nodev and noexec; and taken down so that
// nothing hangs.
#pragma once

#include <sys/types.h>

#include <string>

#include "removable_config.h"

namespace acs::removable {

// How the stick is mounted beneath the drive.
struct Backing {
  std::string fs;      // blkid's name: vfat, exfat, ntfs
  std::string driver;  // "the kernel's vfat", "exfat-fuse (FUSE)", ...
  bool fuse = false;
  bool read_only = false;
};

// The text of an errno value.
std::string errno_text(int e);

// Cuts a FUSE connection: every call waiting on it, and every later one, fails at once.
void abort_fuse_connection(unsigned minor);

// Unmounts a mount at `path`; one still in use is detached, and a FUSE one cut, so nothing hangs.
// `what` names it in the journal.
void unmount(const std::string& path, const std::string& what);

// Makes a folder owned by root with the mode, or checks that the one there is such a folder.
bool root_folder(const std::string& path, mode_t mode, std::string& error);

// Mounts `dev` (a file system of b.fs) at `dir`; b says how it was mounted. False with the reason.
bool mount_private(const std::string& dev, const std::string& dir, const Config& c, Backing& b,
                   std::string& error);

// What of the DOS attributes the stick keeps, said once in the journal.
std::string attributes_note(const Backing& b);

}  // namespace acs::removable
