// The state of the FUSE front end that its parts share, and what they share to work out their
// answers. Private to the front end: the session and its loop (fuse_front.cpp), attributes
// (front_attributes.cpp), files and their data (front_files.cpp), locks (front_locks.cpp) and
// folders (front_folders.cpp). Each operation works out its answer in helpers, then replies once.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "acsifs/backing/backing_fs.h"
#include "acsifs/backing/backing_volume.h"
#include "acsifs/backing/ifs_errors.h"
#include "acsifs/fuse/caller_cache.h"
#include "acsifs/fuse/fuse_front.h"
#include "acsifs/fuse/kernel_pages.h"
#include "acsifs/fuse/node_table.h"
#include "acsifs/manager/ifsmgr.h"
#include "platform/vxd/parsed_path.h"
#include "platform/vxd/vxd_host.h"

namespace acs::ifs {

// ---------------------------------------------------------------------------------------------
// What an operation works out before it replies: the answer for the kernel, or the errno of its
// failure. An IFS code becomes an errno only through fail(IfsError), that is errno_of.

struct Failure {
  int errno_value;
};
inline Failure fail(int errno_value) { return {errno_value}; }
inline Failure fail(IfsError e) { return {errno_of(e)}; }

template <class T>
class Answer {
 public:
  Answer(T value) : value_(std::move(value)) {}  // NOLINT: an answer is its value
  Answer(Failure f) : error_(f.errno_value) {}   // NOLINT: or its failure
  explicit operator bool() const { return error_ == 0; }
  int error() const { return error_; }
  Failure failure() const { return {error_}; }
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }

 private:
  T value_{};
  int error_ = 0;
};

// The answer of an operation that replies only whether it worked.
struct Done {};
using Status = Answer<Done>;
inline Status status_of(IfsError e) { return failed(e) ? Status(fail(e)) : Status(Done{}); }

// The kind of an entry: all that resolving a name reveals.
struct Kind {
  bool is_dir = false;
  std::uint64_t size = 0;    // a looked-up file's (see reply_entry)
  std::uint64_t number = 0;  // the entry's file number, the st_ino every answer gives it
};

// ---------------------------------------------------------------------------------------------

// The process a call acts for: its identity and its module name.
struct Caller {
  vxd::ProcessIdentity who;
  char name[VXD_MODULE_NAME_ROOM] = "";
  bool known() const { return who.pid != 0; }
};

// What fi->fh holds for an open file and for an open folder. The opener is the process the handle
// was opened for: the closes and unlocks of the handle act for it, and so do the other calls on the
// handle whose caller can no longer be read.
struct FrontFile {
  std::uint16_t sfn = kNoSfn;
  Caller opener;
  NodeId node = 0;
  std::uint64_t size = 0;  // the file's size when it was opened
  Path path;               // the path it was opened by
  std::uint64_t number = 0;  // its file number
};

struct FrontDir {
  std::mutex mu;
  std::uint16_t sfn = kNoSfn;
  Caller opener;
  // The entries found so far, in order: their names one after the other in one text, each ended
  // by a zero byte, and where each begins.
  struct Entry {
    std::size_t at;
    bool is_dir;
    std::uint64_t number;
  };
  std::string names;
  std::vector<Entry> entries;
  bool ended = false;
  // The file numbers of the folder itself and of its parent, for "." and "..".
  std::uint64_t self_number = 0, parent_number = 0;

  // Adds the entry of a find data, with its file number (a name that is not UTF-16 becomes an
  // empty one).
  void add(const vxd_find_data& fd, std::uint64_t number);
  const char* name(std::size_t k) const { return names.data() + entries[k].at; }
};

inline FrontFile& file_of(const fuse_file_info* fi) { return *reinterpret_cast<FrontFile*>(fi->fh); }
inline FrontDir& dir_of(const fuse_file_info* fi) { return *reinterpret_cast<FrontDir*>(fi->fh); }

// One IFS call: its request block and the parsed paths it points to.
struct Call {
  ifsreq req = make_request();
  // Made only for a call that names a path: most calls (reads, writes, each further entry of a
  // listing) name a handle, and would pay for four empty paths.
  std::optional<vxd::ParsedPathBuilder> parsed, spelled, parsed2, spelled2;

  Call() = default;
  Call(const Call&) = delete;  // the request points into the call
  Call& operator=(const Call&) = delete;

  ioreq& ir() { return req.ifsir; }
  // What the call tells the file system beyond the request proper (backing_volume.h).
  CallExtras& extras() {
    ir().ir_fsd = &extras_;
    return extras_;
  }

  // Sets the request's path (or, with second, the rename target) from names checked before; 0 or
  // an errno.
  int set_path(const Path& p, bool second = false);

 private:
  CallExtras extras_;
};

// The bytes a READ answers: `size` bytes at `data`, or, when `fd` is not -1, up to `size` bytes of
// that descriptor at `pos`, which the kernel moves by splice with no copy through the host (fewer
// at the file's end: the reply then carries what was there).
struct ReadBytes {
  const char* data = nullptr;
  std::size_t size = 0;
  int fd = -1;
  off_t pos = 0;
};

// ---- the one reply of each kind -------------------------------------------------------------------

inline void reply(fuse_req_t r, const Status& a) { fuse_reply_err(r, a ? 0 : a.error()); }

inline void reply_attr(fuse_req_t r, const Answer<struct stat>& a) {
  if (a)
    fuse_reply_attr(r, &*a, 0);
  else
    fuse_reply_err(r, a.error());
}

inline void reply_data(fuse_req_t r, const Answer<std::pair<const char*, std::size_t>>& a) {
  if (a)
    fuse_reply_buf(r, (*a).first, (*a).second);
  else
    fuse_reply_err(r, a.error());
}

inline void reply_read(fuse_req_t r, const Answer<ReadBytes>& a) {
  if (!a) {
    fuse_reply_err(r, a.error());
  } else if ((*a).fd < 0) {
    fuse_reply_buf(r, (*a).data, (*a).size);
  } else {
    fuse_bufvec data = FUSE_BUFVEC_INIT((*a).size);
    data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    data.buf[0].fd = (*a).fd;
    data.buf[0].pos = (*a).pos;
    fuse_reply_data(r, &data, fuse_buf_copy_flags{});
  }
}

inline void reply_written(fuse_req_t r, const Answer<std::size_t>& a) {
  if (a)
    fuse_reply_write(r, *a);
  else
    fuse_reply_err(r, a.error());
}

inline void reply_lock(fuse_req_t r, const Answer<struct flock>& a) {
  if (a)
    fuse_reply_lock(r, &*a);
  else
    fuse_reply_err(r, a.error());
}

inline void reply_ioctl(fuse_req_t r, const Status& a) {
  if (a)
    fuse_reply_ioctl(r, 0, nullptr, 0);
  else
    fuse_reply_err(r, a.error());
}

inline void reply_statfs(fuse_req_t r, const Answer<struct statvfs>& a) {
  if (a)
    fuse_reply_statfs(r, &*a);
  else
    fuse_reply_err(r, a.error());
}

// An extended attribute's value (or a list of names) for a buffer of `size` bytes: size 0 asks
// for the length only.
inline void reply_xattr(fuse_req_t r, std::size_t size, const Answer<std::string>& a) {
  if (!a)
    fuse_reply_err(r, a.error());
  else if (size == 0)
    fuse_reply_xattr(r, (*a).size());
  else if (size < (*a).size())
    fuse_reply_err(r, ERANGE);
  else
    fuse_reply_buf(r, (*a).data(), (*a).size());
}

// May the kernel's name be a name on the drive? 0 or the errno for the program.
int check_name(std::string_view name);
// 0, or ENAMETOOLONG when the path's text (A:\...) would not fit the guard's path text.
int check_path_room(const Path& p);
// 0, or ENAMETOOLONG when the folder's listing (its path and \*.*) would not fit the path text: a
// folder the drive could not list is never made there.
int check_folder_room(const Path& p);
// An entry as the kernel gets it from a lookup or a create: only the kind, no timeouts (and, for a
// file held open, the size that file has, so that the kernel does not take it for an empty one).
fuse_entry_param entry_param(NodeId ino, const Kind& kind, std::uint64_t size = 0);

// ---------------------------------------------------------------------------------------------

struct FuseFront::Impl {
  FrontOptions opt;
  int drive = 1;
  std::unique_ptr<Volume> volume;
  NodeTable nodes;
  fuse_session* se = nullptr;
  bool mounted = false;
  bool signals = false;
  std::atomic<bool> stopping{false};
  CallerCache processes;
  KernelPages pages;  // the files whose pages the kernel may hold

  // The handles the kernel holds. Those it never released (a program still had a file open when the
  // drive ended) are closed for their openers when the loop ends, so nothing stays held or leaks.
  std::mutex live_mu;
  std::unordered_set<FrontFile*> live_files;
  std::unordered_set<FrontDir*> live_dirs;
  // A file's handle is asked for its attributes by its node, which holds no reference the kernel
  // waits for: its final close waits until no such question is under way.
  std::shared_mutex closing_mu;

  template <class Handle>
  void keep(std::unordered_set<Handle*>& live, Handle* h) {
    std::lock_guard g(live_mu);
    live.insert(h);
  }
  template <class Handle>
  void drop(std::unordered_set<Handle*>& live, Handle* h) {
    {
      std::lock_guard g(live_mu);
      live.erase(h);
    }
    delete h;
  }

  // A lock taken with waiting waits on a thread of its own, which then answers the request: a
  // worker held by each waiting lock would let as many waiters as there are workers stop the
  // whole drive, the unlock that would grant them among the requests no worker reads. When the
  // loop ends, the waits still going are given up and waited for.
  std::mutex waits_mu;
  std::condition_variable waits_cv;
  unsigned waits = 0;
  std::atomic<bool> waits_end{false};
  template <class Wait>
  void wait_aside(Wait wait) {
    {
      std::lock_guard g(waits_mu);
      ++waits;
    }
    auto done = [this] {
      std::lock_guard g(waits_mu);
      if (--waits == 0) waits_cv.notify_all();
    };
    try {
      std::thread([wait, done] {
        wait();
        done();
      }).detach();
    } catch (const std::system_error&) {  // no thread to be had: this worker waits
      wait();
      done();
    }
  }

  static Impl* of(fuse_req_t r) { return static_cast<Impl*>(fuse_req_userdata(r)); }

  // The process a call on a handle acts for: the one behind the request, or the one that opened
  // the handle when the caller can no longer be read (a process that is ending has let go of its
  // program, so that its name is gone).
  Caller acting_for(fuse_req_t r, const Caller& opener) { return or_opener(caller(r), opener); }
  static const Caller& or_opener(const Caller& who, const Caller& opener) {
    return who.known() ? who : opener;
  }

  // ---- the session, its loop and the calls through the chain (fuse_front.cpp) ----
  void close_handles_left();
  void end_waits();
  Caller caller(fuse_req_t r);
  IfsError call(const Caller& who, int fn, Call& c);
  IfsError call_acting(const Caller& who, int fn, Call& c);  // inside a vxd::ActingFor of who
  IfsError handle_call(const Caller& who, int fn, std::uint16_t sfn, Call& c);
  IfsError handle_call_acting(const Caller& who, int fn, std::uint16_t sfn, Call& c);
  int node_path(NodeId ino, Path& p);
  int child_path(NodeId parent, const char* name, Path& p);
  Answer<FileInfo> attributes(const Caller& who, const Path& p, std::uint8_t sub, AttribBlock block = {},
                              std::uint32_t attr = 0);
  Status named(const Caller& who, int fn, std::uint8_t sub, const Path& p, const CallExtras& extras = {});
  Answer<std::uint16_t> open_call(const Caller& who, const Path& p, int flags, std::uint16_t action,
                                  std::uint32_t attr, std::uint64_t* size = nullptr,
                                  std::uint64_t* number = nullptr);
  IfsError final_close(const Caller& who, std::uint16_t sfn, int fn);
  static void op_init(void*, fuse_conn_info* conn);
  static const fuse_lowlevel_ops& operations();

  // ---- attributes, names resolved, the drive's space (front_attributes.cpp) ----
  Answer<FileInfo> truncate(const Caller& who, std::uint16_t sfn, off_t size);
  Answer<Kind> lookup(fuse_req_t r, NodeId parent, const char* name);
  bool may_resolve(fuse_req_t r, const Path& p);
  Answer<struct stat> getattr(fuse_req_t r, NodeId ino, const fuse_file_info* fi);
  Answer<struct stat> setattr(fuse_req_t r, NodeId ino, const struct stat& attr, int to_set,
                              fuse_file_info* fi);
  Answer<FileInfo> truncate_path(const Caller& who, const Path& p, off_t size);
  Status access(fuse_req_t r, NodeId ino, int mask);
  Answer<struct statvfs> statfs(fuse_req_t r);
  Answer<std::string> getxattr(fuse_req_t r, NodeId ino, const char* name);
  Status setxattr(fuse_req_t r, NodeId ino, const char* name, const char* value, std::size_t size);
  static void op_lookup(fuse_req_t r, fuse_ino_t parent, const char* name);
  void reply_entry(fuse_req_t r, NodeId parent, const std::string& name, const Answer<Kind>& kind,
                   bool lookup = false);
  void forget(NodeId ino, std::uint64_t n);
  static void op_forget(fuse_req_t r, fuse_ino_t ino, std::uint64_t n);
  static void op_forget_multi(fuse_req_t r, std::size_t count, fuse_forget_data* list);
  static void op_getattr(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi);
  static void op_setattr(fuse_req_t r, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi);
  static void op_access(fuse_req_t r, fuse_ino_t ino, int mask);
  static void op_statfs(fuse_req_t r, fuse_ino_t);
  static void op_getxattr(fuse_req_t r, fuse_ino_t ino, const char* name, std::size_t size);
  static void op_setxattr(fuse_req_t r, fuse_ino_t ino, const char* name, const char* value, std::size_t size,
                          int);
  static void op_listxattr(fuse_req_t r, fuse_ino_t, std::size_t size);
  static void op_removexattr(fuse_req_t r, fuse_ino_t, const char*);

  // ---- files and their data (front_files.cpp) ----
  Answer<FrontFile*> open(fuse_req_t r, NodeId ino, int flags);
  Answer<FrontFile*> create(fuse_req_t r, NodeId parent, const char* name, mode_t mode, int flags);
  Answer<ReadBytes> read(fuse_req_t r, std::size_t size, off_t off, const FrontFile& f);
  Answer<std::size_t> write(fuse_req_t r, const char* data, std::size_t size, off_t off, const FrontFile& f);
  Answer<std::size_t> copy_range(fuse_req_t r, const FrontFile& in, off_t off_in, const FrontFile& out,
                                 off_t off_out, std::size_t len, int flags);
  Status flush(fuse_req_t, const FrontFile& f, std::uint64_t lock_owner);
  Status release(fuse_req_t, FrontFile* f);
  Status fsync(fuse_req_t r, const FrontFile& f, int datasync);
  Status ioctl(fuse_req_t r, const FrontFile* f, unsigned int cmd, unsigned flags, const void* in,
               std::size_t in_size);
  void reply_open(fuse_req_t r, fuse_file_info* fi, const Answer<FrontFile*>& f);
  void tell_size(const FrontFile& f);
  static void op_open(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi);
  void reply_create(fuse_req_t r, NodeId parent, const char* name, fuse_file_info* fi,
                    const Answer<FrontFile*>& f);
  static void op_create(fuse_req_t r, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
  static void op_read(fuse_req_t r, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi);
  static void op_write(fuse_req_t r, fuse_ino_t, const char* data, std::size_t size, off_t off,
                       fuse_file_info* fi);
  static void op_copy_file_range(fuse_req_t r, fuse_ino_t, off_t off_in, fuse_file_info* fi_in, fuse_ino_t,
                                 off_t off_out, fuse_file_info* fi_out, std::size_t len, int flags);
  static void op_flush(fuse_req_t r, fuse_ino_t, fuse_file_info* fi);
  static void op_release(fuse_req_t r, fuse_ino_t, fuse_file_info* fi);
  static void op_fsync(fuse_req_t r, fuse_ino_t, int datasync, fuse_file_info* fi);
  static void op_ioctl(fuse_req_t r, fuse_ino_t, unsigned int cmd, void*, fuse_file_info* fi, unsigned flags,
                       const void* in, std::size_t in_size, std::size_t);

  // ---- byte-range and whole-file locks (front_locks.cpp) ----
  IfsError lock_call(fuse_req_t r, const FrontFile& f, std::uint64_t owner, bool unlock, bool shared,
                     bool wait, std::uint64_t start, std::uint64_t len);
  Status setlk(fuse_req_t r, const FrontFile& f, std::uint64_t lock_owner, const struct flock& lk,
               bool sleep);
  Answer<struct flock> getlk(fuse_req_t r, const FrontFile& f, std::uint64_t lock_owner,
                             const struct flock& lk);
  Status flock(fuse_req_t r, const FrontFile& f, std::uint64_t lock_owner, int op);
  static void op_setlk(fuse_req_t r, fuse_ino_t, fuse_file_info* fi, struct flock* lk, int sleep);
  static void op_getlk(fuse_req_t r, fuse_ino_t, fuse_file_info* fi, struct flock* lk);
  static void op_flock(fuse_req_t r, fuse_ino_t, fuse_file_info* fi, int op);

  // ---- folders and their entries (front_folders.cpp) ----
  Answer<FrontDir*> opendir(fuse_req_t r, NodeId ino);
  Answer<std::pair<const char*, std::size_t>> readdir(fuse_req_t r, std::size_t size, off_t off, FrontDir& d,
                                                      std::vector<char>& buf);
  Status releasedir(fuse_req_t, FrontDir* d);
  Answer<Kind> mkdir(fuse_req_t r, NodeId parent, const char* name);
  Status remove(fuse_req_t r, NodeId parent, const char* name, int fn, std::uint8_t sub);
  static bool same_entry(const Path& a, const Path& b);
  Status rename(fuse_req_t r, NodeId parent, const char* name, NodeId np, const char* nn, unsigned int flags);
  void reply_opendir(fuse_req_t r, fuse_file_info* fi, const Answer<FrontDir*>& d);
  static void op_opendir(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi);
  static void op_readdir(fuse_req_t r, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi);
  static void op_releasedir(fuse_req_t r, fuse_ino_t, fuse_file_info* fi);
  static void op_mkdir(fuse_req_t r, fuse_ino_t parent, const char* name, mode_t);
  static void op_rmdir(fuse_req_t r, fuse_ino_t parent, const char* name);
  static void op_unlink(fuse_req_t r, fuse_ino_t parent, const char* name);
  static void op_rename(fuse_req_t r, fuse_ino_t parent, const char* name, fuse_ino_t np, const char* nn,
                        unsigned int flags);
  static void op_mknod(fuse_req_t r, fuse_ino_t, const char*, mode_t, dev_t);
  static void op_symlink(fuse_req_t r, const char*, fuse_ino_t, const char*);
  static void op_link(fuse_req_t r, fuse_ino_t, fuse_ino_t, const char*);
};

}  // namespace acs::ifs
