// The IFS manager core: the hook chain, the dispatch of one file-system call through it, and the
// system file numbers of open handles.
//
// The chain is process-wide (a driver installs its hook with IFSMgr_InstallFileSystemApiHook of
// platform/vxd/ifs.h, which lands here). dispatch() calls the newest hook; a hook passes the call on
// through the cell it got at install, which calls the next older hook still in the chain; below the
// oldest hook the call reaches the file system's function for the call (fsd_fn(pir)). With no hook
// installed, dispatch calls fsd_fn at once.
//
// Installing and removing hooks is safe while other threads are in dispatch. Removal first takes the
// hook out of the chain (calls that start afterwards skip it), then waits until no call is inside the
// hook, so the host may unload the hook's code right after. A call that is inside the hook can still
// pass calls on through its cell (a hook asking the file system for a handle's name from inside a
// call), so removal never waits for something the hook waits for. Calls the removing thread itself
// is inside are not waited for (removal from inside the hook answers at once).
// A call counts itself into and out of each hook it enters on a striped reader gate
// (common/reader_gate.h): it changes only a counter on its own thread's stripe, so calls on many
// threads do not hand one written cache line to each other.
//
// Locks, and their order: the manager has the chain lock, the drives lock and one lock per handle
// table, all taken only by those who change the chain, the drives or a table (install and removal,
// mount and unmount, open and final close); a call reads the chain, its drive and its handle without
// any lock. Each is a leaf: it is held only while the manager reads or changes its own tables, never
// two at once, and never while a hook, a file-system function or any other driver code runs. So
// there is no order among them, a hook may hold its own locks while it passes a call on or while the
// host installs or removes hooks, and a file system may use a handle table from inside a call.
// Removal waits on a condition of the chain lock, with the lock given up. The one rule for a driver:
// do not remove the hook while holding a lock the hook itself takes (removal waits for the hook).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <vector>

#include "platform/vxd/ifs.h"

namespace acs::ifs {

// Number of hooks the chain holds at most.
constexpr int kMaxHooks = 32;

// One call through the chain. fsd_fn may be 0: the bottom of the chain then answers
// ERROR_INVALID_FUNCTION (and sets ir_error) without calling anything. req->ifsir is what the hooks
// and the file system see. Answers the result of the newest hook (or of fsd_fn).
int dispatch(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, ifsreq* req);

// The same as IFSMgr_InstallFileSystemApiHook / IFSMgr_RemoveFileSystemApiHook.
ppIFSFileHookFunc install_hook(pIFSFileHookFunc hook);
int remove_hook(pIFSFileHookFunc hook);

// Number of hooks in the chain now (deferred ones not counted until they join).
int hook_count();

// Makes this chain the one a driver's IFSMgr_InstallFileSystemApiHook and
// IFSMgr_RemoveFileSystemApiHook reach (the services layer below only keeps where to reach it). A
// program that runs a driver calls it at its start, before the driver is loaded or initialised;
// until then a driver's install answers 0 and its hook is never called. Calling it again changes
// nothing.
void register_hook_chain();

// Defers the hooks this thread installs until the outermost scope ends. A driver keeps the cell that
// install answered in a variable of its own, and its hook reads that variable on every call; if
// another thread's call could enter the hook before the driver stored the cell, it would pass the
// call on through nothing. So the device host sends Sys_Dynamic_Device_Init inside a scope: hooks
// installed meanwhile join the top of the chain (in the order installed) when the scope ends, and
// the chain lock taken then makes the driver's writes visible to every call that enters the hook.
// A deferred hook removed before the scope ends never joins. Without a scope a hook joins at once.
class DeferHookInstalls {
 public:
  DeferHookInstalls();
  ~DeferHookInstalls();
  DeferHookInstalls(const DeferHookInstalls&) = delete;
  DeferHookInstalls& operator=(const DeferHookInstalls&) = delete;
};

// ---------------------------------------------------------------------------------------------
// Drives. A file system serves a drive with a table of its functions for named calls (OPEN, FINDOPEN,
// DELETE, DIR, FILEATTRIB, RENAME, SEARCH, GETDISKINFO, FLUSH, IOCTL16DRIVE, ... by function number)
// and its volume handle, which every call on the drive carries in ir_rh. Calls on a handle reach the
// handle's function table (ifs_hndl, see hndlfunc in ifs.h).

constexpr int kFunctionCount = 46;  // function numbers 0 .. 45

struct VolumeFunctions {
  pIFSFunc by_fn[kFunctionCount] = {};
};

// Serves drive (1 A: .. 26 Z:) with the functions and volume handle; replaces an earlier mount.
// The table must stay valid until unmount_drive. False for a drive number out of range.
bool mount_drive(int drive, const VolumeFunctions* functions, void* rh);
void unmount_drive(int drive);

// The file system's function for a call: for a function on a handle (READ, WRITE, SEEK, CLOSE,
// COMMIT, FILELOCKS, FILETIMES, FINDNEXT, FINDCLOSE, ENUMHANDLE, HANDLEINFO, PIPEREQUEST) the entry
// of req->ifs_hndl, else the drive's table entry; 0 when there is none.
pIFSFunc function_for(int drive, int fn, const ifsreq* req);

// One call of the front end: sets ir_rh to the drive's volume, picks function_for(drive, fn, req),
// and dispatches it through the chain. For a call on a handle the caller first fills the handle's
// fields (HandleTable::prepare). Answers what dispatch answers; an unmounted drive gets
// ERROR_INVALID_DRIVE from the bottom of the chain (the hooks still see the call).
int call_drive(int drive, int fn, int res_kind, int code_page, ifsreq* req);

// The system file numbers of open handles: 16-bit numbers, the lowest free one given first, and a
// number given again only after its final close. Each number keeps what the host needs for calls on
// the handle. Thread-safe: open, bind and close take the table's lock (a leaf); lookup and prepare,
// which every call on a handle makes, take none.
struct HandleInfo {
  void* fh = nullptr;         // the file system's handle (ir_fh)
  void* rh = nullptr;         // the file system's volume (ir_rh)
  hndlfunc* funcs = nullptr;  // the handle's function table (ir_hfunc answered by OPEN/FINDOPEN)
  int drive = 0;              // drive number of the open
  bool is_find = false;       // a find handle (FINDOPEN) rather than an open file
};

constexpr std::uint16_t kNoSfn = 0xFFFF;  // never given out

class HandleTable {
 public:
  HandleTable() = default;
  ~HandleTable();
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Gives the lowest free number (0 to 0xFFFE) to the handle; kNoSfn when all are in use.
  std::uint16_t open(const HandleInfo& info);
  // Replaces what an open number keeps (after its OPEN answered); false when it is not open.
  bool bind(std::uint16_t sfn, const HandleInfo& info);
  // The handle's information; false when the number is not open.
  bool lookup(std::uint16_t sfn, HandleInfo* info) const;
  // Final close: the number is free again. False when it was not open.
  bool close(std::uint16_t sfn);
  // Number of open handles.
  std::size_t size() const;

  // Fills the request's handle fields for a call on the handle: ir_sfn, ir_fh, ir_rh and ifs_hndl.
  // False (request untouched) when the number is not open.
  bool prepare(std::uint16_t sfn, ifsreq* req) const;

 private:
  // One number's entry, read as a sequence lock: the version is odd while a writer changes it.
  struct Slot {
    std::atomic<std::uint32_t> version{0};
    std::atomic<bool> used{false};
    std::atomic<void*> fh{nullptr};
    std::atomic<void*> rh{nullptr};
    std::atomic<hndlfunc*> funcs{nullptr};
    std::atomic<int> drive{0};
    std::atomic<bool> is_find{false};
  };
  // Entries come in chunks made when a number in them is first given, and kept to the end.
  static constexpr std::size_t kChunk = 256;
  static constexpr std::size_t kChunks = (std::size_t{kNoSfn} + kChunk - 1) / kChunk;
  Slot* slot(std::uint16_t sfn) const;
  void write(std::uint16_t sfn, bool used, const HandleInfo& info);

  mutable std::mutex lock_;  // writers
  std::array<std::atomic<Slot*>, kChunks> chunks_{};
  std::priority_queue<std::uint16_t, std::vector<std::uint16_t>, std::greater<>> free_;  // below next_
  std::uint32_t next_ = 0;  // numbers from here up were never given
  std::atomic<std::size_t> count_{0};
};

// Opens a handle through the chain (fn is IFSFN_OPEN or IFSFN_FINDOPEN): takes the lowest free
// number first and puts it in ir_sfn, so every hook sees the new handle's number on the way down and
// on the way back up; then call_drive. When the call answers 0 the number keeps the file system's
// answer (ir_fh, ir_rh, ir_hfunc, the drive, and whether it is a find handle); otherwise the number is
// free again. With every number in use nothing is called and the answer is
// ERROR_TOO_MANY_OPEN_FILES. The caller reads the number from ir_sfn.
// Its final close is the host's: call_drive(IFSFN_CLOSE with CLOSE_FINAL, or IFSFN_FINDCLOSE) after
// HandleTable::prepare, then HandleTable::close(sfn), whatever the call answered.
int open_through_chain(HandleTable& table, int drive, int fn, int res_kind, int code_page, ifsreq* req);

// A zeroed request block.
inline ifsreq make_request() {
  ifsreq r{};
  return r;
}

}  // namespace acs::ifs
