// The file system beneath drive A: as the IFS manager sees it: the functions of a volume kept in a
// backing folder (BackingFs), the function tables of its open files and finds, and its system file
// numbers. The front end calls them only through the hook chain (call_drive).
//
// The request fields, as the platform defines them, plus what this file system reads or answers in
// the fields a hook does not look at:
//
//   OPEN        in: ir_ppath (and ir_upath for the spelling of a created name), ir_flags access |
//               sharing, ir_options action flags, ir_attr the attributes of a created file,
//               CallExtras append. out: ir_sfn, ir_fh, ir_hfunc, ir_options ACTION_OPENED /
//               ACTION_CREATED / ACTION_REPLACED, ir_attr, ir_size, CallExtras number.
//   READ/WRITE  ir_data, ir_length (in: asked, out: done), ir_pos; a WRITE of length 0 sets the end
//               and answers the file's FileInfo at CallExtras truncated when that is not 0. A READ
//               with CallExtras read_source reads nothing: it answers the backing descriptor the
//               bytes are to be taken from, ir_length staying as asked.
//   CLOSE       ir_flags CLOSE_HANDLE (one descriptor: its locks of CallExtras lock_owner go) or
//               CLOSE_FINAL (the handle goes; ir_fh becomes 0). The caller frees the system file number after
//               the call has come back up the chain.
//   COMMIT      CallExtras data_only: the data only.
//   FILELOCKS   ir_flags LOCK_REGION / UNLOCK_REGION, ir_pos, ir_aux2 length (0: to the end),
//               CallExtras lock_owner, ir_options kLockShared | kLockWait, CallExtras cancelled
//               (when not 0) answers true when a waiting lock is given up.
//   HANDLEINFO  ir_flags kHandleSetShare: ir_options the new share mode (32 on a conflict);
//               ir_flags kHandleTestLock: like FILELOCKS; ir_attr answers 1 when another owner's
//               lock conflicts, with its range in ir_pos / ir_aux2 and ir_options kLockShared.
//   ENUMHANDLE  ENUMH_GETFILENAME: the handle's parsed path (as it was opened) into ir_ppath.
//   FILEATTRIB  GET_ATTRIBUTES: ir_attr, ir_size, ir_dostime (read from the open file that an
//               AttribBlock's handle names, when it names one). SET_ATTRIBUTES: ir_attr.
//               SET_ATTRIB_MODIFY_DATETIME / SET_ATTRIB_LAST_ACCESS_DATETIME: ir_dostime, or the
//               exact times of an AttribBlock at ir_data. With an AttribBlock at ir_data, every
//               sub-kind answers the entry's state after the call there.
//   FINDOPEN    ir_ppath the folder and the pattern as its last element, ir_attr; the first entry in
//               the vxd_find_data at ir_data; out like OPEN. 18 when nothing matches: the handle is
//               then open all the same and is closed with FINDCLOSE. CallExtras names_only:
//               the entries of this find carry their name and the folder bit only. CallExtras
//               number: the entry's file number; folder_numbers: the folder's and its parent's.
//   FINDNEXT    the next entry at ir_data (its file number at CallExtras number), 18 at the end.
//   DELETE      CallExtras check_only: the file stays; the answer says whether it could go.
//   RENAME      ir_ppath to ir_ppath2, ir_upath / ir_uaux1 for the spelling; CallExtras
//               replace: an existing file at the target is replaced in the same step.
//   DIR (CREATE_DIR, with the new folder's file number at CallExtras number; DELETE_DIR,
//               CHECK_DIR, QUERY_DIR), GETDISKINFO (ir_length bytes per block,
//               ir_aux2 free blocks, a DiskInfo at ir_data when not 0), FLUSH.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "acsifs/backing/backing_fs.h"
#include "acsifs/manager/ifsmgr.h"

namespace acs::ifs {

inline constexpr std::uint16_t kLockShared = 1;
inline constexpr std::uint16_t kLockWait = 2;
inline constexpr std::uint8_t kHandleSetShare = 1;
inline constexpr std::uint8_t kHandleTestLock = 2;

// What a call tells this file system beyond the request proper: the block at ir_fsd (0: every field
// as it starts here). Each field serves the calls named beside it and no other.
struct CallExtras {
  bool append = false;      // OPEN: every write of the handle goes to the file's end
  bool names_only = false;  // FINDOPEN: the entries carry their name and the folder bit only
  bool check_only = false;  // DELETE: the file stays; the answer says whether it could go
  bool replace = false;     // RENAME: an existing file at the target is replaced in the same step
  bool data_only = false;   // COMMIT: the data only, as fdatasync
  // CLOSE_HANDLE, FILELOCKS and HANDLEINFO's test lock: the owner of the locks.
  std::uint64_t lock_owner = 0;
  // FILELOCKS with kLockWait: answers true when a waiting lock is given up.
  const std::function<bool()>* cancelled = nullptr;
  // WRITE of length 0: receives the file as it is after the truncation.
  FileInfo* truncated = nullptr;
  // OPEN, FINDOPEN, FINDNEXT and DIR CREATE_DIR: receives the file number (FileInfo's) of the
  // file opened, the entry found or the folder made.
  std::uint64_t* number = nullptr;
  // FINDOPEN: receives the file numbers of the folder and of its parent, in two places.
  std::uint64_t* folder_numbers = nullptr;
  // READ: when not 0, the bytes are left where they are and this receives the backing file's
  // descriptor to read them from at ir_pos (the caller reads at most ir_length bytes, fewer at the
  // file's end); it stays -1 when the call was answered without the file system.
  int* read_source = nullptr;
};

// The extras of a request: its block, or one with every field as it starts.
inline const CallExtras& extras_of(const ioreq* pir) {
  static const CallExtras none;
  return pir->ir_fsd != nullptr ? *static_cast<const CallExtras*>(pir->ir_fsd) : none;
}

// What ir_data of a FILEATTRIB call may point to.
struct AttribBlock {
  // SET_ATTRIB_MODIFY_DATETIME / SET_ATTRIB_LAST_ACCESS_DATETIME: the times to set (UTIME_OMIT:
  // leave it); both may be set by one call.
  timespec atime{0, UTIME_OMIT};
  timespec mtime{0, UTIME_OMIT};
  // SET_ATTRIBUTES: only these bits of ir_attr are changed, the others kept.
  std::uint8_t set_mask = 0xFF;
  // GET_ATTRIBUTES of an open file (the system file number of its handle): the entry is read
  // from the handle, so a file deleted or replaced while open still answers. The path is what
  // the chain decides on, as for any FILEATTRIB.
  std::uint16_t handle = kNoSfn;
  // Every sub-kind, on success: the entry as it is after the call.
  bool have_info = false;
  FileInfo info;
};

class Volume {
 public:
  Volume(std::unique_ptr<BackingFs> fs, int drive);
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // Serves the drive through the IFS manager / stops serving it.
  bool mount();
  void unmount();

  int drive() const { return drive_; }
  BackingFs& fs() { return *fs_; }
  HandleTable& handles() { return handles_; }

  // Bytes of an open file read beneath the hook chain, for the host's own use (the front end tells
  // the kernel an opened file's size with its last bytes); false when the number is not an open
  // file of this volume that may be read.
  bool read_beneath(std::uint16_t sfn, std::uint64_t pos, void* buf, std::size_t len, std::size_t& done);

  // Frees a handle that the chain never let reach this file system's close (a hook answered the
  // final close itself), so that no descriptor is kept for a handle nobody can use.
  void discard(void* fh);

 private:
  std::unique_ptr<BackingFs> fs_;
  int drive_;
  HandleTable handles_;
  VolumeFunctions functions_;
  bool mounted_ = false;
};

}  // namespace acs::ifs
