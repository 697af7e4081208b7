// The checks the host makes before it serves a drive: the drive letter, and the two folders. The
// backing folder must be a folder reachable by its owner only (it holds the drive's files without
// the guard in front of them), the mount point a folder, and neither may lie inside the other (a
// backing folder under the mount would be reached through the drive, a mount under the backing
// folder would loop). Links and ".." are resolved first, so no spelling slips past. A mount point
// that a host which has ended left behind (it answers "Transport endpoint is not connected") is
// named as such with the command that clears it, and one that acsifs already serves is refused.
#pragma once

#include <string>

namespace acs::ifs {

struct StartPlan {
  char letter = 'A';       // upper case
  int drive = 1;           // 1 for A: .. 26 for Z:
  std::string backing;     // resolved
  std::string mountpoint;  // resolved
};

// Is an acsifs drive mounted at this resolved path (the kernel's table of this process's mounts)?
bool served_by_acsifs(const std::string& path);

// Answers 0 with the plan, or an errno value with a message for the user in `error`.
int check_start(char drive_letter, const std::string& backing, const std::string& mountpoint, StartPlan& plan,
                std::string& error);

}  // namespace acs::ifs
