// The FUSE front end of drive A:: it mounts the drive at a mount point with libfuse 3 (low-level
// API, many threads) and turns each kernel request on the mount into a call through the IFS hook
// chain (call_drive), down to the file system beneath on the backing folder.
//
// Kernel request               IFS call
//   getattr, access, getxattr   FILEATTRIB GET_ATTRIBUTES
//   chmod, setxattr             FILEATTRIB SET_ATTRIBUTES (chmod changes only the read-only bit)
//   utimens                     FILEATTRIB SET_ATTRIB_MODIFY_DATETIME (modify time, with the access
//                               time when both are set) or SET_ATTRIB_LAST_ACCESS_DATETIME
//   open, create                OPEN: action flags from O_CREAT/O_EXCL/O_TRUNC, access from
//                               O_ACCMODE, sharing DENYNONE
//   read, write                 READ, WRITE with position and length
//   copy_file_range             READs of the source handle and WRITEs of the target handle
//   truncate                    WRITE of length 0 at the new end (on an open handle; by path: an
//                               OPEN for writing, that WRITE and the final CLOSE)
//   flush (each close(2))       CLOSE, CLOSE_HANDLE
//   release (last close)        CLOSE, CLOSE_FINAL
//   fsync                       COMMIT
//   fcntl and flock locks       FILELOCKS LOCK_REGION / UNLOCK_REGION
//   F_GETLK                     HANDLEINFO, test lock
//   ioctl ACS_IOC_SET_SHARE     HANDLEINFO, set share mode (common/share_ioctl.h)
//   opendir, each further entry, closedir
//                               FINDOPEN (pattern DIR\*.*), FINDNEXT, FINDCLOSE
//   unlink                      DELETE
//   mkdir, rmdir                DIR CREATE_DIR, DELETE_DIR
//   rename                      RENAME with the target path; onto an existing file (not with
//                               RENAME_NOREPLACE): first DELETE of the target, only checked, then
//                               the RENAME, which replaces the file in one step
//   statfs                      GETDISKINFO
//
// Every call carries the parsed path upper-cased for a to z (so the guard sees A:\DIR\FILE.TXT)
// with the caller's spelling beside it, and acts for the process behind the FUSE request. On an open
// handle the closes (each flush, the final close, which the kernel sends on its own) and the unlocks
// act for the process that opened it, and so does any other call whose caller can no longer be read
// (a process that is ending). Resolving
// a name (lookup) is not an IFS call: it answers whether the entry is a file or a folder (and its
// file number, the one every answer gives it), and times and attributes come only from a
// FILEATTRIB call. It is decided for its caller all the
// same, by the guard's state as the host follows it (guard_view.h): a caller the guard would
// refuse on the entry's path, which is neither the guard's own program nor reaching a folder on
// the way to a granted one, gets EACCES whether the name exists or not, so a refused program
// learns nothing of a name from resolving it. It answers a file's size too: the
// kernel takes the size of every answer as the file's and cuts its pages to it, so a lookup that
// said 0 would make the file look empty to programs that hold it open (sendfile and splice would
// answer 0 bytes, a private map would lose its pages). Nothing is cached in the kernel: entry, attribute and
// negative timeouts are 0, file data is direct I/O (a read's bytes go from the backing file to the kernel
// by splice once the chain has let the READ through), no writeback cache; the pages the kernel still fills (a
// private map, splice, sendfile) are dropped with drop_kernel_pages before the guard's state
// changes; the mount has no auto_unmount, so a host that dies leaves it answering ENOTCONN.
//
// Names that Windows-1251 cannot spell fail with EILSEQ, names with characters a FAT name cannot
// hold with EINVAL, paths whose text (A:\...) would not fit the guard's 260-byte path text with
// ENAMETOOLONG, and so do a folder made or moved where its listing (its path and \*.*) would not
// fit, all before any IFS call.
//
// Every entry answers the backing file's own number as st_ino (and as d_ino in listings), so a
// file keeps it for its life however often the kernel forgets its node and finds it again.
//
// Its parts: the session and its loop (fuse_front.cpp), the operations on attributes
// (front_attributes.cpp), files and their data (front_files.cpp), locks (front_locks.cpp) and folders
// (front_folders.cpp), which share the state of front_state.h; the nodes the kernel knows
// (node_table.h), the process behind a request (caller_cache.h), the kernel's cached pages
// (kernel_pages.h) and the checks made before the drive is served (startup_checks.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace acs::ifs {

class Volume;

struct FrontOptions {
  char drive_letter = 'A';
  std::string backing;  // the backing folder
  std::string mountpoint;
  bool debug = false;        // libfuse's trace of every request on stderr
  bool allow_other = false;  // let every user of the machine reach the drive
  unsigned max_threads = 8;  // worker threads at most
  uid_t uid = 0;             // owner shown for every entry
  gid_t gid = 0;
  // Kernel mount flags passed on as they are (rw, ro, nosuid, nodev, noexec, noatime, ...).
  std::vector<std::string> mount_options;
};

class FuseFront {
 public:
  FuseFront();
  ~FuseFront();  // unmounts when still mounted
  FuseFront(const FuseFront&) = delete;
  FuseFront& operator=(const FuseFront&) = delete;

  // Checks the folders, opens the backing folder, serves the drive through the IFS manager and
  // mounts it. Answers 0, or an errno value with a message for the user in `error`.
  int start(const FrontOptions& options, std::string& error);
  // Serves requests until the drive is unmounted, stop() is called or a signal handler of libfuse
  // ends the session; then unmounts. Answers 0 on a clean end.
  int run();
  // Ends run() from any thread and unmounts.
  void stop();
  // Installs libfuse's handlers for SIGINT, SIGTERM and SIGHUP (they end run()).
  bool handle_signals();

  Volume& volume();

  // Makes the kernel forget the pages and attributes it holds of the drive's files, so that every
  // later touch of them (a private map, sendfile, splice) comes back to the host and through the
  // hook. Call it from a thread that serves no request (the device host's), before a change of the
  // guard's state is acknowledged. Answers the number of files the kernel dropped.
  std::size_t drop_kernel_pages();
  // Files whose pages the kernel may hold now (opened while the kernel knew them).
  std::size_t pages_remembered();
  // Nodes the kernel holds now, the root among them (1 when it holds no other).
  std::size_t nodes_known();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace acs::ifs
