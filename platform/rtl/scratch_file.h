// Scratch files of the atomic replacement of a file: the new content is written to a scratch file
// in the target's own folder and then renamed over the target.
//
// A scratch file is named ".NAME.PID.XXXXXX" (NAME the target's file name, PID the process that
// made it, XXXXXX random), is created readable and writable by its owner only, and is held locked
// (flock, exclusive) by the process writing it from the moment its name can be seen until it has
// been renamed or removed. A process that is killed on the way leaves its scratch file behind, but
// its lock goes with it: a scratch file of the target that nobody holds locked is stale, and the
// next scratch file made for the same target removes it first. That is why such a file is removed
// only when this process itself can take its lock, never on its name or pid alone (pids are
// reused). Where the file system takes no flock locks, nothing can be known and no scratch file is
// removed.
#pragma once

#include <string>

namespace rtl {

struct ScratchFile {
  std::string path;  // the scratch file's path, in the target's folder
  int fd = -1;       // open for reading and writing; closing it ends the lock
};

// Removes the stale scratch files of the target (see above); failures leave files as they are.
void remove_stale_scratch_files(const std::string& target);

// Removes the target's stale scratch files, then makes a new scratch file for it (mode 0600,
// locked). Gives 0, or the errno of the failure (nothing is left behind then).
int create_scratch_file(const std::string& target, ScratchFile* out);

}  // namespace rtl
