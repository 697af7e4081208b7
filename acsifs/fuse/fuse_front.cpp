#define FUSE_USE_VERSION 312
#include "acsifs/fuse/fuse_front.h"

#include <fuse3/fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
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

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "acsifs/backing/backing_fs.h"
#include "acsifs/backing/backing_volume.h"
#include "acsifs/backing/ifs_errors.h"
#include "acsifs/device/guard_view.h"
#include "acsifs/fuse/caller_cache.h"
#include "acsifs/fuse/kernel_pages.h"
#include "acsifs/fuse/node_table.h"
#include "acsifs/fuse/startup_checks.h"
#include "acsifs/manager/ifsmgr.h"
#include "common/share_ioctl.h"
#include "platform/text/text.h"
#include "platform/vxd/parsed_path.h"
#include "platform/vxd/vxd_host.h"

namespace acs::ifs {

namespace {

static_assert(FUSE_ROOT_ID == kRootNode, "the node table's root is the kernel's");

constexpr std::size_t kPathTextRoom = 260;  // the guard's path text, with its zero byte
constexpr std::uint32_t kFindAll = 0x37;    // every attribute but the volume label

// ---------------------------------------------------------------------------------------------
// What an operation works out before it replies: the answer for the kernel, or the errno of its
// failure. An IFS code becomes an errno only through fail(IfsError), that is errno_of.

struct Failure {
  int errno_value;
};
Failure fail(int errno_value) { return {errno_value}; }
Failure fail(IfsError e) { return {errno_of(e)}; }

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
Status status_of(IfsError e) { return failed(e) ? Status(fail(e)) : Status(Done{}); }

// The kind of an entry: all that resolving a name reveals.
struct Kind {
  bool is_dir = false;
  std::uint64_t size = 0;  // a looked-up file's (see reply_entry)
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
};

struct FrontDir {
  std::mutex mu;
  std::uint16_t sfn = kNoSfn;
  Caller opener;
  struct Entry {
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  bool ended = false;
};

FrontFile& file_of(const fuse_file_info* fi) { return *reinterpret_cast<FrontFile*>(fi->fh); }
FrontDir& dir_of(const fuse_file_info* fi) { return *reinterpret_cast<FrontDir*>(fi->fh); }

// May the kernel's name be a name on the drive? 0 or the errno for the program.
int check_name(std::string_view name) {
  if (name.size() > 255) return ENAMETOOLONG;
  if (!text::fits_cp1251(name)) return EILSEQ;
  if (!valid_entry_name(name)) return EINVAL;
  return 0;
}

// The length of the guard's path text for the path: "A:" and "\NAME" for each name ("A:\" for the
// root), each character one byte of Windows-1251; it must leave room for the zero byte.
int check_path_room(const Path& p) {
  std::size_t len = 2;
  for (const auto& n : p) len += 1 + text::char_count(n);
  if (p.empty()) len = 3;
  return len < kPathTextRoom ? 0 : ENAMETOOLONG;
}

struct stat stat_of(NodeId ino, const FileInfo& i, uid_t uid, gid_t gid) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  st.st_ino = ino;
  if (i.is_dir()) {
    st.st_mode = S_IFDIR | 0777;
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | ((i.attributes & dosattr::read_only) ? 0444 : 0666);
    st.st_nlink = 1;
  }
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_size = static_cast<off_t>(i.size);
  st.st_blksize = 4096;
  st.st_blocks = static_cast<blkcnt_t>((i.size + 511) / 512);
  st.st_atim = i.atime;
  st.st_mtim = i.mtime;
  st.st_ctim = i.ctime;
  return st;
}

// An entry as the kernel gets it from a lookup: only the kind, no timeouts (and, for a file held
// open, the size that file has, so that the kernel does not take it for an empty one).
fuse_entry_param entry_param(NodeId ino, bool is_dir, std::uint64_t size = 0) {
  fuse_entry_param e{};
  e.ino = ino;
  e.generation = 1;
  e.attr.st_ino = ino;
  // Only the kind: sizes, times and attributes come from a decided FILEATTRIB call.
  e.attr.st_mode = is_dir ? S_IFDIR : S_IFREG;
  e.attr.st_nlink = 1;
  e.attr.st_size = static_cast<off_t>(size);
  e.attr_timeout = 0;
  e.entry_timeout = 0;
  return e;
}

FrontDir::Entry entry_of(const vxd_find_data& fd) {
  std::size_t n = 0;
  while (n < 260 && fd.file_name[n] != 0) ++n;
  std::string name;
  text::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(fd.file_name), n), &name);
  return {name, (fd.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

// One IFS call: its request block and the parsed paths it points to.
struct Call {
  ifsreq req = make_request();
  // Made only for a call that names a path: most calls (reads, writes, each further entry of a
  // listing) name a handle, and would pay for four empty paths.
  std::optional<vxd::ParsedPathBuilder> parsed, spelled, parsed2, spelled2;

  ioreq& ir() { return req.ifsir; }

  // Sets the request's path (or, with second, the rename target) from names checked before; 0 or
  // an errno.
  int set_path(const Path& p, bool second = false) {
    std::vector<std::u16string> kept, upper;
    for (const auto& n : p) {
      std::u16string u;
      if (!text::utf8_to_utf16(n, &u)) return EILSEQ;
      kept.push_back(u);
      text::upper_latin_in_place(u);
      upper.push_back(std::move(u));
    }
    auto& pp = (second ? parsed2 : parsed).emplace();
    auto& sp = (second ? spelled2 : spelled).emplace();
    if (!pp.assign_elements(upper) || !sp.assign_elements(kept)) return ENAMETOOLONG;
    if (second) {
      ir().ir_ppath2 = pp.get();
      ir().ir_uaux1 = sp.get();
    } else {
      ir().ir_ppath = pp.get();
      ir().ir_upath = sp.get();
    }
    return 0;
  }
};

// ---- the one reply of each kind -------------------------------------------------------------------

void reply(fuse_req_t r, const Status& a) { fuse_reply_err(r, a ? 0 : a.error()); }

void reply_attr(fuse_req_t r, const Answer<struct stat>& a) {
  if (a)
    fuse_reply_attr(r, &*a, 0);
  else
    fuse_reply_err(r, a.error());
}

void reply_data(fuse_req_t r, const Answer<std::pair<const char*, std::size_t>>& a) {
  if (a)
    fuse_reply_buf(r, (*a).first, (*a).second);
  else
    fuse_reply_err(r, a.error());
}

void reply_written(fuse_req_t r, const Answer<std::size_t>& a) {
  if (a)
    fuse_reply_write(r, *a);
  else
    fuse_reply_err(r, a.error());
}

void reply_lock(fuse_req_t r, const Answer<struct flock>& a) {
  if (a)
    fuse_reply_lock(r, &*a);
  else
    fuse_reply_err(r, a.error());
}

void reply_ioctl(fuse_req_t r, const Status& a) {
  if (a)
    fuse_reply_ioctl(r, 0, nullptr, 0);
  else
    fuse_reply_err(r, a.error());
}

void reply_statfs(fuse_req_t r, const Answer<struct statvfs>& a) {
  if (a)
    fuse_reply_statfs(r, &*a);
  else
    fuse_reply_err(r, a.error());
}

// An extended attribute's value (or a list of names) for a buffer of `size` bytes: size 0 asks
// for the length only.
void reply_xattr(fuse_req_t r, std::size_t size, const Answer<std::string>& a) {
  if (!a)
    fuse_reply_err(r, a.error());
  else if (size == 0)
    fuse_reply_xattr(r, (*a).size());
  else if (size < (*a).size())
    fuse_reply_err(r, ERANGE);
  else
    fuse_reply_buf(r, (*a).data(), (*a).size());
}

}  // namespace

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
  void close_handles_left() {
    std::unordered_set<FrontFile*> files;
    std::unordered_set<FrontDir*> dirs;
    {
      std::lock_guard g(live_mu);
      files.swap(live_files);
      dirs.swap(live_dirs);
    }
    for (FrontFile* f : files) {
      final_close(f->opener, f->sfn, IFSFN_CLOSE);
      delete f;
    }
    for (FrontDir* d : dirs) {
      final_close(d->opener, d->sfn, IFSFN_FINDCLOSE);
      delete d;
    }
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
  void end_waits() {
    waits_end = true;
    std::unique_lock g(waits_mu);
    waits_cv.wait(g, [this] { return waits == 0; });
  }

  static Impl* of(fuse_req_t r) { return static_cast<Impl*>(fuse_req_userdata(r)); }

  // The process behind a request. Ask before replying: a reply frees the request.
  Caller caller(fuse_req_t r) {
    Caller who;
    const fuse_ctx* ctx = fuse_req_ctx(r);
    processes.identify(ctx != nullptr ? ctx->pid : 0, who.who, who.name, sizeof who.name);
    return who;
  }

  // The process a call on a handle acts for: the one behind the request, or the one that opened
  // the handle when the caller can no longer be read (a process that is ending has let go of its
  // program, so that its name is gone).
  Caller acting_for(fuse_req_t r, const Caller& opener) { return or_opener(caller(r), opener); }
  static const Caller& or_opener(const Caller& who, const Caller& opener) {
    return who.known() ? who : opener;
  }

  // Runs one call through the hook chain as the process.
  IfsError call(const Caller& who, int fn, Call& c) {
    vxd::ActingFor scope(who.who, who.name);
    c.ir().ir_pid = who.who.pid;
    return ifs_error(call_drive(drive, fn, IFSFH_RES_LOCAL, BCS_WANSI, &c.req));
  }

  // A call on an open handle.
  IfsError handle_call(const Caller& who, int fn, std::uint16_t sfn, Call& c) {
    if (!volume->handles().prepare(sfn, &c.req)) return err::invalid_handle;
    return call(who, fn, c);
  }

  // The node's path, checked for the drive's rules; 0 or an errno.
  int node_path(NodeId ino, Path& p) {
    if (!nodes.path(ino, p)) return ENOENT;
    return check_path_room(p);
  }
  int child_path(NodeId parent, const char* name, Path& p) {
    if (int e = check_name(name)) return e;
    if (!nodes.path(parent, p)) return ENOENT;
    p.push_back(name);
    return check_path_room(p);
  }

  // FILEATTRIB on a path: the entry as it is after the call.
  Answer<FileInfo> attributes(const Caller& who, const Path& p, std::uint8_t sub, AttribBlock block = {},
                              std::uint32_t attr = 0) {
    Call c;
    if (int e = c.set_path(p)) return fail(e);
    c.ir().ir_flags = sub;
    c.ir().ir_attr = attr;
    c.ir().ir_data = &block;
    if (IfsError e = call(who, IFSFN_FILEATTRIB, c); failed(e)) return fail(e);
    return block.info;
  }

  // A call with a path and a sub-kind (DELETE, DIR). It names no handle, so no handle's number.
  Status named(const Caller& who, int fn, std::uint8_t sub, const Path& p, std::uint64_t aux3 = 0) {
    Call c;
    if (int e = c.set_path(p)) return fail(e);
    c.ir().ir_flags = sub;
    c.ir().ir_sfn = kNoSfn;
    c.ir().ir_aux3 = aux3;
    return status_of(call(who, fn, c));
  }

  // An OPEN through the chain: the new handle's system file number.
  Answer<std::uint16_t> open_call(const Caller& who, const Path& p, int flags, std::uint16_t action,
                                  std::uint32_t attr, std::uint64_t* size = nullptr) {
    Call c;
    if (int e = c.set_path(p)) return fail(e);
    int acc = flags & O_ACCMODE;
    c.ir().ir_flags = static_cast<std::uint8_t>((acc == O_WRONLY ? ACCESS_WRITEONLY
                                                 : acc == O_RDWR ? ACCESS_READWRITE
                                                                 : ACCESS_READONLY) |
                                                SHARE_DENYNONE);
    c.ir().ir_options = action;
    c.ir().ir_attr = attr;
    c.ir().ir_aux3 = (flags & O_APPEND) ? kOpenAppend : 0;
    c.ir().ir_sfn = kNoSfn;
    if (IfsError e = call(who, IFSFN_OPEN, c); failed(e)) return fail(e);
    if (size != nullptr) *size = c.ir().ir_size;
    return c.ir().ir_sfn;
  }

  // The final close of a handle: the number is freed after the call has come back up the chain,
  // and a handle the file system never saw closed is freed all the same.
  IfsError final_close(const Caller& who, std::uint16_t sfn, int fn) {
    std::unique_lock<std::shared_mutex> closing;
    if (fn == IFSFN_CLOSE) closing = std::unique_lock(closing_mu);
    Call c;
    HandleInfo info;
    if (!volume->handles().lookup(sfn, &info)) return err::invalid_handle;
    c.ir().ir_flags = CLOSE_FINAL;
    IfsError e = handle_call(who, fn, sfn, c);
    if (c.ir().ir_fh != nullptr) volume->discard(info.fh);
    volume->handles().close(sfn);
    return e;
  }

  // A truncation: a WRITE of length 0 at the new end, on the handle; the file as it is after it.
  Answer<FileInfo> truncate(const Caller& who, std::uint16_t sfn, off_t size) {
    FileInfo info;
    Call c;
    c.ir().ir_length = 0;
    c.ir().ir_pos = size;
    c.ir().ir_fsd[1] = &info;
    if (IfsError e = handle_call(who, IFSFN_WRITE, sfn, c); failed(e)) return fail(e);
    return info;
  }

  // ---- what each operation answers -------------------------------------------------------------

  // A name resolved for a caller that the guard would refuse on its path tells that caller
  // nothing: it is refused whether the entry exists or not, and the kernel learns nothing of the
  // entry from the refusal. No call goes through the chain for it, so the activity log is as it was.
  Answer<Kind> lookup(fuse_req_t r, NodeId parent, const char* name) {
    Path p;
    if (int e = child_path(parent, name, p)) return fail(e);
    if (!may_resolve(r, p)) return fail(EACCES);
    Kind k;
    if (IfsError e = volume->fs().entry_kind(p, k.is_dir, &k.size); failed(e)) return fail(e);
    return k;
  }

  // Whether the caller may resolve the entry: a folder on the way to a granted one, a path the
  // guard lets through, or the guard's own program while its process holds the driver's handle.
  // The caller is named only when the path alone does not decide.
  bool may_resolve(fuse_req_t r, const Path& p) {
    const GuardView& view = guard_view();
    if (!view.guarding()) return true;
    std::string text = {static_cast<char>('@' + drive), ':'};
    for (const std::string& n : p) {
      text += '\\';
      text += text::utf8_to_cp1251(text::upper_latin(n));
    }
    if (view.lookup(text) == LookupVerdict::pass) return true;
    const Caller who = caller(r);
    return who.known() && view.is_own_program(who.name) && vxd::handles_held(who.who) > 0;
  }

  // By the node's path; a file whose name went while it is open (deleted, or replaced by a
  // rename) is answered by its handle, as is a getattr that names the handle.
  Answer<struct stat> getattr(fuse_req_t r, NodeId ino, const fuse_file_info* fi) {
    Path p;
    const bool linked = nodes.path(ino, p);
    if (linked && fi == nullptr) {
      if (int e = check_path_room(p)) return fail(e);
      Answer<FileInfo> i = attributes(caller(r), p, GET_ATTRIBUTES);
      if (!i) return i.failure();
      return stat_of(ino, *i, opt.uid, opt.gid);
    }
    // The caller is named before the handle is held: naming it may wait (a program in its exec),
    // and a final close must never wait for that.
    const Caller who = caller(r);
    std::shared_lock closing(closing_mu);
    std::uint16_t sfn = kNoSfn;
    Caller opener;
    {
      std::lock_guard g(live_mu);
      const FrontFile* f = nullptr;
      if (fi != nullptr) {
        f = &file_of(fi);
      } else {
        for (const FrontFile* l : live_files)
          if (l->node == ino) f = l;
      }
      if (f == nullptr) return fail(ENOENT);
      sfn = f->sfn;
      opener = f->opener;
      // The chain decides on the path the file has now, or had when it was opened.
      if (!linked) p = f->path;
    }
    if (int e = check_path_room(p)) return fail(e);
    AttribBlock block;
    block.handle = sfn;
    Answer<FileInfo> i = attributes(or_opener(who, opener), p, GET_ATTRIBUTES, block);
    if (!i) return i.failure();
    return stat_of(ino, *i, opt.uid, opt.gid);
  }

  Answer<struct stat> setattr(fuse_req_t r, NodeId ino, const struct stat& attr, int to_set,
                              fuse_file_info* fi) {
    Path p;
    // A truncation of an open file needs only its handle (the file may have lost its name).
    constexpr int kByHandle = FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_CTIME;
    const int path_error = node_path(ino, p);
    if (path_error != 0 &&
        (fi == nullptr || (to_set & ~kByHandle) != 0 || (to_set & FUSE_SET_ATTR_SIZE) == 0))
      return fail(path_error);
    if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
      // A FAT drive has no owners; only the owner it shows may be "set".
      if (((to_set & FUSE_SET_ATTR_UID) && attr.st_uid != opt.uid) ||
          ((to_set & FUSE_SET_ATTR_GID) && attr.st_gid != opt.gid))
        return fail(EPERM);
    }
    const Caller who = caller(r);
    std::optional<FileInfo> info;
    if (to_set & FUSE_SET_ATTR_SIZE) {
      if (attr.st_size < 0) return fail(EINVAL);
      Answer<FileInfo> t = fi != nullptr
                               ? truncate(or_opener(who, file_of(fi).opener), file_of(fi).sfn, attr.st_size)
                               : truncate_path(who, p, attr.st_size);
      if (!t) return t.failure();
      info = *t;
    }
    if (to_set & FUSE_SET_ATTR_MODE) {
      AttribBlock b;
      b.set_mask = dosattr::read_only;
      std::uint32_t ro = (attr.st_mode & 0222) ? 0 : dosattr::read_only;
      Answer<FileInfo> i = attributes(who, p, SET_ATTRIBUTES, b, ro);
      if (!i) return i.failure();
      info = *i;
    }
    if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
      AttribBlock b;
      timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      if (to_set & FUSE_SET_ATTR_ATIME) b.atime = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? now : attr.st_atim;
      if (to_set & FUSE_SET_ATTR_MTIME) b.mtime = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? now : attr.st_mtim;
      std::uint8_t sub =
          (to_set & FUSE_SET_ATTR_MTIME) ? SET_ATTRIB_MODIFY_DATETIME : SET_ATTRIB_LAST_ACCESS_DATETIME;
      Answer<FileInfo> i = attributes(who, p, sub, b);
      if (!i) return i.failure();
      info = *i;
    }
    if (!info) {
      // Nothing the drive keeps was changed (ctime, or an owner it already shows).
      Answer<FileInfo> i = attributes(who, p, GET_ATTRIBUTES);
      if (!i) return i.failure();
      info = *i;
    }
    return stat_of(ino, *info, opt.uid, opt.gid);
  }

  // A truncation by path: an OPEN for writing, the WRITE of length 0 and the final CLOSE.
  Answer<FileInfo> truncate_path(const Caller& who, const Path& p, off_t size) {
    Answer<std::uint16_t> sfn = open_call(who, p, O_WRONLY, ACTION_OPENEXISTING, 0);
    if (!sfn) return sfn.failure();
    Answer<FileInfo> t = truncate(who, *sfn, size);
    final_close(who, *sfn, IFSFN_CLOSE);
    return t;
  }

  Status access(fuse_req_t r, NodeId ino, int mask) {
    Path p;
    if (int e = node_path(ino, p)) return fail(e);
    Answer<FileInfo> i = attributes(caller(r), p, GET_ATTRIBUTES);
    if (!i) return i.failure();
    bool dir = i->is_dir();
    if ((mask & W_OK) && !dir && (i->attributes & dosattr::read_only)) return fail(EACCES);
    if ((mask & X_OK) && !dir) return fail(EACCES);
    return Done{};
  }

  // An opened file for the kernel; the opener is the process it was opened for.
  Answer<FrontFile*> open(fuse_req_t r, NodeId ino, int flags) {
    Path p;
    if (int e = node_path(ino, p)) return fail(e);
    std::uint16_t action = (flags & O_TRUNC) ? ACTION_REPLACEEXISTING : ACTION_OPENEXISTING;
    const Caller who = caller(r);
    std::uint64_t size = 0;
    Answer<std::uint16_t> sfn = open_call(who, p, flags, action, 0, &size);
    if (!sfn) return sfn.failure();
    return new FrontFile{*sfn, who, ino, size, std::move(p)};
  }

  Answer<FrontFile*> create(fuse_req_t r, NodeId parent, const char* name, mode_t mode, int flags) {
    Path p;
    if (int e = child_path(parent, name, p)) return fail(e);
    std::uint16_t action = ACTION_CREATENEW;
    if (!(flags & O_EXCL)) action |= (flags & O_TRUNC) ? ACTION_REPLACEEXISTING : ACTION_OPENEXISTING;
    std::uint32_t attr = (mode & 0222) ? 0 : dosattr::read_only;
    const Caller who = caller(r);
    std::uint64_t size = 0;
    Answer<std::uint16_t> sfn = open_call(who, p, flags, action, attr, &size);
    if (!sfn) return sfn.failure();
    return new FrontFile{*sfn, who, 0, size, std::move(p)};
  }

  // The bytes read, in a buffer of this worker thread that holds until the reply.
  Answer<std::pair<const char*, std::size_t>> read(fuse_req_t r, std::size_t size, off_t off,
                                                   const FrontFile& f) {
    thread_local std::vector<char> buf;
    if (buf.size() < size) buf.resize(size);
    Call c;
    c.ir().ir_data = buf.data();
    c.ir().ir_length = static_cast<std::uint32_t>(size);
    c.ir().ir_pos = off;
    if (IfsError e = handle_call(acting_for(r, f.opener), IFSFN_READ, f.sfn, c); failed(e)) return fail(e);
    return std::pair<const char*, std::size_t>(buf.data(), std::min<std::size_t>(c.ir().ir_length, size));
  }

  Answer<std::size_t> write(fuse_req_t r, const char* data, std::size_t size, off_t off, const FrontFile& f) {
    if (size == 0) return std::size_t{0};  // a length of 0 would truncate
    Call c;
    c.ir().ir_data = const_cast<char*>(data);
    c.ir().ir_length = static_cast<std::uint32_t>(size);
    c.ir().ir_pos = off;
    if (IfsError e = handle_call(acting_for(r, f.opener), IFSFN_WRITE, f.sfn, c); failed(e)) return fail(e);
    return std::size_t{c.ir().ir_length};
  }

  // copy_file_range between two files of the drive: READs of the source handle and WRITEs of the
  // target handle through the chain, a chunk at a time, each decided like any other; so a copy
  // moves no byte that a read and a write by the caller could not. A failure after some bytes
  // were copied answers those bytes, as a short write does.
  Answer<std::size_t> copy_range(fuse_req_t r, const FrontFile& in, off_t off_in, const FrontFile& out,
                                 off_t off_out, std::size_t len, int flags) {
    if (flags != 0 || off_in < 0 || off_out < 0) return fail(EINVAL);
    constexpr std::size_t kChunk = 128 * 1024;
    thread_local std::vector<char> buf;
    if (buf.size() < kChunk) buf.resize(kChunk);
    const Caller reader = acting_for(r, in.opener);
    const Caller writer = acting_for(r, out.opener);
    std::size_t copied = 0;
    while (copied < len) {
      const std::size_t want = std::min(kChunk, len - copied);
      Call rc;
      rc.ir().ir_data = buf.data();
      rc.ir().ir_length = static_cast<std::uint32_t>(want);
      rc.ir().ir_pos = off_in + static_cast<off_t>(copied);
      IfsError e = handle_call(reader, IFSFN_READ, in.sfn, rc);
      if (failed(e)) return copied > 0 ? Answer<std::size_t>(copied) : Answer<std::size_t>(fail(e));
      const std::size_t got = std::min<std::size_t>(rc.ir().ir_length, want);
      if (got == 0) break;  // the end of the source
      std::size_t put = 0;
      while (put < got) {
        Call wc;
        wc.ir().ir_data = buf.data() + put;
        wc.ir().ir_length = static_cast<std::uint32_t>(got - put);
        wc.ir().ir_pos = off_out + static_cast<off_t>(copied + put);
        e = handle_call(writer, IFSFN_WRITE, out.sfn, wc);
        if (failed(e))
          return copied + put > 0 ? Answer<std::size_t>(copied + put) : Answer<std::size_t>(fail(e));
        if (wc.ir().ir_length == 0) return copied + put > 0 ? Answer<std::size_t>(copied + put) : fail(EIO);
        put += wc.ir().ir_length;
      }
      copied += got;
      if (got < want) break;
    }
    return copied;
  }

  // Each close(2) of a descriptor of the handle: its locks of that owner go. It acts for the
  // handle's opener and never reads the caller from /proc: the kernel also flushes a program's
  // close-on-exec descriptors in the middle of its exec, holding the lock that every read of
  // /proc/TID/exe waits on, so naming that caller would hold this worker, and with it the exec,
  // for good. A close decides nothing that the opener's own close would not.
  Status flush(fuse_req_t, const FrontFile& f, std::uint64_t lock_owner) {
    Call c;
    c.ir().ir_flags = CLOSE_HANDLE;
    c.ir().ir_aux3 = lock_owner;
    return status_of(handle_call(f.opener, IFSFN_CLOSE, f.sfn, c));
  }

  // The last close: whatever the chain answers, the handle is gone for the kernel. The kernel
  // sends it on its own, so it acts for the opener.
  Status release(fuse_req_t, FrontFile* f) {
    pages.closed(f->node, f->sfn);
    final_close(f->opener, f->sfn, IFSFN_CLOSE);
    drop(live_files, f);
    return Done{};
  }

  Status fsync(fuse_req_t r, const FrontFile& f, int datasync) {
    Call c;
    c.ir().ir_options = FILE_COMMIT_NOACCESSUPDATE;
    c.ir().ir_aux3 = datasync ? 1 : 0;
    return status_of(handle_call(acting_for(r, f.opener), IFSFN_COMMIT, f.sfn, c));
  }

  IfsError lock_call(fuse_req_t r, const FrontFile& f, std::uint64_t owner, bool unlock, bool shared,
                     bool wait, std::uint64_t start, std::uint64_t len) {
    Call c;
    c.ir().ir_flags = unlock ? UNLOCK_REGION : LOCK_REGION;
    c.ir().ir_pos = static_cast<std::int64_t>(start);
    c.ir().ir_aux2 = len;
    c.ir().ir_aux3 = owner;
    c.ir().ir_options = static_cast<std::uint16_t>((shared ? kLockShared : 0) | (wait ? kLockWait : 0));
    std::function<bool()> cancelled = [this, r] { return waits_end || fuse_req_interrupted(r) != 0; };
    c.ir().ir_fsd[0] = &cancelled;
    // An unlock comes with every close of a descriptor of a locked file, also the close-on-exec
    // ones in the middle of an exec (see flush): it acts for the opener, and it only gives up
    // what the lock owner holds.
    return handle_call(unlock ? f.opener : acting_for(r, f.opener), IFSFN_FILELOCKS, f.sfn, c);
  }

  Status setlk(fuse_req_t r, const FrontFile& f, std::uint64_t lock_owner, const struct flock& lk,
               bool sleep) {
    if (lk.l_start < 0 || lk.l_len < 0) return fail(EINVAL);
    return status_of(lock_call(r, f, lock_owner, lk.l_type == F_UNLCK, lk.l_type == F_RDLCK, sleep,
                               static_cast<std::uint64_t>(lk.l_start), static_cast<std::uint64_t>(lk.l_len)));
  }

  Answer<struct flock> getlk(fuse_req_t r, const FrontFile& f, std::uint64_t lock_owner,
                             const struct flock& lk) {
    Call c;
    c.ir().ir_flags = kHandleTestLock;
    c.ir().ir_pos = lk.l_start;
    c.ir().ir_aux2 = static_cast<std::uint64_t>(lk.l_len);
    c.ir().ir_aux3 = lock_owner;
    c.ir().ir_options = lk.l_type == F_RDLCK ? kLockShared : 0;
    if (IfsError e = handle_call(acting_for(r, f.opener), IFSFN_HANDLEINFO, f.sfn, c); failed(e))
      return fail(e);
    struct flock out = lk;
    if (c.ir().ir_attr == 0) {
      out.l_type = F_UNLCK;
    } else {
      out.l_type = (c.ir().ir_options & kLockShared) ? F_RDLCK : F_WRLCK;
      out.l_whence = SEEK_SET;
      out.l_start = c.ir().ir_pos;
      out.l_len = static_cast<off_t>(c.ir().ir_aux2);
      out.l_pid = 0;
    }
    return out;
  }

  Status flock(fuse_req_t r, const FrontFile& f, std::uint64_t lock_owner, int op) {
    // flock locks are the open file's, in an owner space of their own.
    std::uint64_t owner = lock_owner ^ (1ULL << 63);
    int kind = op & (LOCK_SH | LOCK_EX | LOCK_UN);
    IfsError e = lock_call(r, f, owner, kind == LOCK_UN, kind == LOCK_SH, (op & LOCK_NB) == 0, 0, 0);
    if (e == err::lock_violation) return fail(EWOULDBLOCK);
    return status_of(e);
  }

  Status ioctl(fuse_req_t r, const FrontFile* f, unsigned int cmd, unsigned flags, const void* in,
               std::size_t in_size) {
    if ((flags & FUSE_IOCTL_DIR) || f == nullptr || cmd != static_cast<unsigned int>(ACS_IOC_SET_SHARE))
      return fail(ENOTTY);
    if (in_size < sizeof(std::uint32_t)) return fail(EINVAL);
    std::uint32_t share;
    std::memcpy(&share, in, sizeof share);
    Call c;
    c.ir().ir_flags = kHandleSetShare;
    c.ir().ir_options = static_cast<std::uint16_t>(share > 0xFFFF ? 0xFFFF : share);
    return status_of(handle_call(acting_for(r, f->opener), IFSFN_HANDLEINFO, f->sfn, c));
  }

  // An opened folder: FINDOPEN of DIR\*.*, with its first entry.
  Answer<FrontDir*> opendir(fuse_req_t r, NodeId ino) {
    Path p;
    if (!nodes.path(ino, p)) return fail(ENOENT);
    p.push_back("*.*");
    if (int e = check_path_room(p)) return fail(e);
    Call c;
    if (int e = c.set_path(p)) return fail(e);
    vxd_find_data fd{};
    c.ir().ir_attr = kFindAll;
    c.ir().ir_data = &fd;
    c.ir().ir_sfn = kNoSfn;
    // A listing needs only the names and kinds of the entries.
    c.ir().ir_aux3 = kFindNamesOnly;
    const Caller who = caller(r);
    IfsError e = call(who, IFSFN_FINDOPEN, c);
    if (failed(e) && e != err::no_more_files) return fail(e);
    auto* d = new FrontDir;
    d->sfn = c.ir().ir_sfn;
    d->opener = who;
    if (!failed(e))
      d->entries.push_back(entry_of(fd));
    else
      d->ended = true;
    return d;
  }

  // The entries from offset `off` on that fit `size` bytes, in `buf`.
  Answer<std::pair<const char*, std::size_t>> readdir(fuse_req_t r, std::size_t size, off_t off, FrontDir& d,
                                                      std::vector<char>& buf) {
    buf.assign(size, 0);
    std::size_t used = 0;
    IfsError error = err::ok;
    // The folder handle is let go before the reply: once the kernel has its answer, the program
    // may close the folder, and the releasedir that frees this handle may already run on another
    // worker while this one would still be unlocking it.
    std::lock_guard g(d.mu);
    std::optional<Caller> who;
    // Offsets: 0 ".", 1 "..", then the found entries in order.
    for (auto i = static_cast<std::size_t>(off);; ++i) {
      struct stat st {};
      std::string name;
      if (i < 2) {
        name = i == 0 ? "." : "..";
        st.st_mode = S_IFDIR;
      } else {
        std::size_t k = i - 2;
        while (k >= d.entries.size() && !d.ended && !failed(error)) {
          // Each further entry is one FINDNEXT.
          if (!who) who = acting_for(r, d.opener);
          Call c;
          vxd_find_data fd{};
          c.ir().ir_data = &fd;
          IfsError e = handle_call(*who, IFSFN_FINDNEXT, d.sfn, c);
          if (e == err::no_more_files) {
            d.ended = true;
          } else if (failed(e)) {
            error = e;  // the entries found so far are answered first
          } else {
            d.entries.push_back(entry_of(fd));
          }
        }
        if (k >= d.entries.size()) break;
        name = d.entries[k].name;
        st.st_mode = d.entries[k].is_dir ? S_IFDIR : S_IFREG;
      }
      st.st_ino = static_cast<ino_t>(i + 2);
      std::size_t need = fuse_add_direntry(r, nullptr, 0, name.c_str(), nullptr, 0);
      if (used + need > size) break;
      fuse_add_direntry(r, buf.data() + used, size - used, name.c_str(), &st, static_cast<off_t>(i + 1));
      used += need;
    }
    if (failed(error) && used == 0) return fail(error);
    return std::pair<const char*, std::size_t>(buf.data(), used);
  }

  Status releasedir(fuse_req_t, FrontDir* d) {
    final_close(d->opener, d->sfn, IFSFN_FINDCLOSE);
    drop(live_dirs, d);
    return Done{};
  }

  Answer<Kind> mkdir(fuse_req_t r, NodeId parent, const char* name) {
    Path p;
    if (int e = child_path(parent, name, p)) return fail(e);
    if (Status s = named(caller(r), IFSFN_DIR, CREATE_DIR, p); !s) return s.failure();
    return Kind{true};
  }

  // DELETE or DIR DELETE_DIR of a name; the name is gone for the kernel when it worked.
  Status remove(fuse_req_t r, NodeId parent, const char* name, int fn, std::uint8_t sub) {
    Path p;
    if (int e = child_path(parent, name, p)) return fail(e);
    Status s = named(caller(r), fn, sub, p);
    if (s) nodes.unlinked(parent, name);
    return s;
  }

  // Two paths name one entry when they differ only in the case of a to z, as the drive finds names.
  static bool same_entry(const Path& a, const Path& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (text::upper_latin(a[i]) != text::upper_latin(b[i])) return false;
    return true;
  }

  // A rename onto an existing file (an editor's save: the new text written to a scratch file, then
  // renamed over the old one) is two calls, each decided in the chain: the delete of the target,
  // then the rename, which the chain decides by its source. The file system replaces the target
  // only with the second, in one step, so a refusal of either changes nothing, and nothing is lost
  // if the host ends between them. Any other rename is the one call.
  Status rename(fuse_req_t r, NodeId parent, const char* name, NodeId np, const char* nn,
                unsigned int flags) {
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return fail(EINVAL);
    Path from, to;
    if (int e = child_path(parent, name, from)) return fail(e);
    if (int e = child_path(np, nn, to)) return fail(e);
    const Caller who = caller(r);
    bool replace = false;
    if ((flags & RENAME_NOREPLACE) == 0 && !same_entry(from, to)) {
      // Only the entries' kinds, as resolving their names reveals them: a file replaces a file,
      // a folder is never replaced.
      bool to_dir = false, from_dir = false;
      replace = !failed(volume->fs().entry_kind(to, to_dir)) && !to_dir &&
                !failed(volume->fs().entry_kind(from, from_dir)) && !from_dir;
    }
    if (replace) {
      Status s = named(who, IFSFN_DELETE, 0, to, kDeleteCheckOnly);
      // A target gone meanwhile leaves a plain rename.
      if (!s && s.error() != ENOENT) return s;
      replace = static_cast<bool>(s);
    }
    Call c;
    if (int e = c.set_path(from)) return fail(e);
    if (int e = c.set_path(to, true)) return fail(e);
    c.ir().ir_aux3 = replace ? kRenameReplace : 0;
    if (IfsError e = call(who, IFSFN_RENAME, c); failed(e)) return fail(e);
    nodes.renamed(parent, name, np, nn);
    return Done{};
  }

  Answer<struct statvfs> statfs(fuse_req_t r) {
    Call c;
    DiskInfo d;
    c.ir().ir_data = &d;
    if (IfsError e = call(caller(r), IFSFN_GETDISKINFO, c); failed(e)) return fail(e);
    struct statvfs v {};
    v.f_bsize = d.block_size;
    v.f_frsize = d.block_size;
    v.f_blocks = d.total_blocks;
    v.f_bfree = d.free_blocks;
    v.f_bavail = d.avail_blocks;
    v.f_files = d.total_files;
    v.f_ffree = d.free_files;
    v.f_favail = d.free_files;
    v.f_namemax = 255;
    return v;
  }

  // The DOS attributes are the only extended attribute a FAT drive keeps: nothing else to decide.
  Answer<std::string> getxattr(fuse_req_t r, NodeId ino, const char* name) {
    if (std::strcmp(name, kDosAttribName) != 0) return fail(ENODATA);
    Path p;
    if (int e = node_path(ino, p)) return fail(e);
    Answer<FileInfo> i = attributes(caller(r), p, GET_ATTRIBUTES);
    if (!i) return i.failure();
    return format_dos_attrib(i->attributes);
  }

  Status setxattr(fuse_req_t r, NodeId ino, const char* name, const char* value, std::size_t size) {
    if (std::strcmp(name, kDosAttribName) != 0) return fail(ENOTSUP);
    // A program sets the attribute byte of DOS.
    const std::optional<std::uint32_t> v = parse_dos_attrib(std::string_view(value, size));
    if (!v || *v > 0xFF) return fail(EINVAL);
    Path p;
    if (int e = node_path(ino, p)) return fail(e);
    Answer<FileInfo> i = attributes(caller(r), p, SET_ATTRIBUTES, AttribBlock{}, *v);
    if (!i) return i.failure();
    return Done{};
  }

  // ---- the operations: each works out its answer, then replies once --------------------------------

  static void op_lookup(fuse_req_t r, fuse_ino_t parent, const char* name) {
    Impl* s = of(r);
    s->reply_entry(r, parent, name, s->lookup(r, parent, name), true);
  }

  // A lookup's answer: the node gets its lookup only when the kernel took the reply. The kernel
  // takes the size of an entry's answer as the file's, and cuts its pages (a private map too) to
  // it: a file is answered with the size it has, so that no lookup, however late its answer
  // comes, makes a file look empty to its holders (who would then get 0 bytes from sendfile or
  // splice, and lose their map).
  void reply_entry(fuse_req_t r, NodeId parent, const std::string& name, const Answer<Kind>& kind,
                   bool lookup = false) {
    if (!kind) {
      fuse_reply_err(r, kind.error());
      return;
    }
    const NodeId ino = nodes.add_lookup(parent, name);
    const std::uint64_t size = lookup && !(*kind).is_dir ? (*kind).size : 0;
    fuse_entry_param e = entry_param(ino, (*kind).is_dir, size);
    if (fuse_reply_entry(r, &e) != 0) nodes.forget(e.ino, 1);
  }

  // The kernel forgot lookups of a node; a node whose pages were remembered is asked after (its
  // attributes only, which are never cached anyway), so that one the kernel dropped is let go.
  void forget(NodeId ino, std::uint64_t n) {
    nodes.forget(ino, n);
    pages.forgotten(ino, [this](NodeId node) { return fuse_lowlevel_notify_inval_inode(se, node, -1, 0); });
  }

  static void op_forget(fuse_req_t r, fuse_ino_t ino, std::uint64_t n) {
    of(r)->forget(ino, n);
    fuse_reply_none(r);
  }

  static void op_forget_multi(fuse_req_t r, std::size_t count, fuse_forget_data* list) {
    for (std::size_t i = 0; i < count; ++i) of(r)->forget(list[i].ino, list[i].nlookup);
    fuse_reply_none(r);
  }

  static void op_getattr(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) {
    reply_attr(r, of(r)->getattr(r, ino, fi));
  }

  static void op_setattr(fuse_req_t r, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
    reply_attr(r, of(r)->setattr(r, ino, *attr, to_set, fi));
  }

  static void op_access(fuse_req_t r, fuse_ino_t ino, int mask) { reply(r, of(r)->access(r, ino, mask)); }

  // An open's answer. The reply frees the request; a handle the kernel did not take is closed for
  // its opener.
  void reply_open(fuse_req_t r, fuse_file_info* fi, const Answer<FrontFile*>& f) {
    if (!f) {
      fuse_reply_err(r, f.error());
      return;
    }
    keep(live_files, *f);
    fi->fh = reinterpret_cast<std::uint64_t>(*f);
    fi->direct_io = 1;
    fi->keep_cache = 0;
    // From now on the kernel may fill pages of the file (a private map, splice, sendfile): it is
    // remembered for the drops, and the kernel is told the file's size, which a lookup does not
    // say: splice, sendfile and copy_file_range read only up to the size the kernel knows.
    // A file held open already has its size in the kernel (every lookup answers it): nothing to
    // store, and so no page to wait for while a holder may be reading it.
    if (!pages.opened((*f)->node, (*f)->sfn)) tell_size(**f);
    if (fuse_reply_open(r, fi) != 0) {
      pages.closed((*f)->node, (*f)->sfn);
      final_close((*f)->opener, (*f)->sfn, IFSFN_CLOSE);
      drop(live_files, *f);
    }
  }

  // The kernel learns a file's size from attributes or from data stored into its cache, and an
  // empty store does not move it: the last bytes of the file are stored, as they are, which
  // makes the kernel's size the file's. The page they fall in is never left marked as read
  // (its first byte is never stored, save for a one-byte file): whoever reads that page later
  // still reads it from the host, through the hook. A handle the file system cannot read (a
  // write-only open) tells nothing; nobody reads through it. The store waits for the lock of
  // that page, which only a read by a holder of the file could hold: it is made only when no
  // other handle of the file is open, so it never waits for a read that needs this worker.
  //
  // A lookup answered before the file was remembered as held (it said 0) may still be on its way
  // to the kernel, behind this open; the kernel drops an answer about a node whose attributes
  // changed while it was under way, so the node's attributes are first marked changed (they are
  // never cached anyway). The size stored after that stands.
  void tell_size(const FrontFile& f) {
    fuse_lowlevel_notify_inval_inode(se, f.node, -1, 0);
    if (f.size == 0) return;
    constexpr std::uint64_t kPage = 4096;
    const std::uint64_t last = f.size - 1;
    const std::uint64_t from = (last % kPage == 0 && last > 0) ? last - 1 : last;
    char bytes[2];
    std::size_t done = 0;
    if (!volume->read_beneath(f.sfn, from, bytes, static_cast<std::size_t>(f.size - from), done) ||
        done != f.size - from)
      return;
    fuse_bufvec data = FUSE_BUFVEC_INIT(done);
    data.buf[0].mem = bytes;
    fuse_lowlevel_notify_store(se, f.node, static_cast<off_t>(from), &data, fuse_buf_copy_flags{});
  }

  static void op_open(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) {
    Impl* s = of(r);
    s->reply_open(r, fi, s->open(r, ino, fi->flags));
  }

  void reply_create(fuse_req_t r, NodeId parent, const char* name, fuse_file_info* fi,
                    const Answer<FrontFile*>& f) {
    if (!f) {
      fuse_reply_err(r, f.error());
      return;
    }
    // The create was decided, so its answer carries the file's size (an existing file that an
    // O_CREAT without O_EXCL opened may have one).
    fuse_entry_param e = entry_param(nodes.add_lookup(parent, name), false, (*f)->size);
    (*f)->node = e.ino;
    keep(live_files, *f);
    fi->fh = reinterpret_cast<std::uint64_t>(*f);
    fi->direct_io = 1;
    fi->keep_cache = 0;
    pages.opened(e.ino, (*f)->sfn);
    if (fuse_reply_create(r, &e, fi) != 0) {
      pages.closed(e.ino, (*f)->sfn);
      nodes.forget(e.ino, 1);
      final_close((*f)->opener, (*f)->sfn, IFSFN_CLOSE);
      drop(live_files, *f);
    }
  }

  static void op_create(fuse_req_t r, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    Impl* s = of(r);
    s->reply_create(r, parent, name, fi, s->create(r, parent, name, mode, fi->flags));
  }

  static void op_read(fuse_req_t r, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
    reply_data(r, of(r)->read(r, size, off, file_of(fi)));
  }

  static void op_write(fuse_req_t r, fuse_ino_t, const char* data, std::size_t size, off_t off,
                       fuse_file_info* fi) {
    reply_written(r, of(r)->write(r, data, size, off, file_of(fi)));
  }

  static void op_copy_file_range(fuse_req_t r, fuse_ino_t, off_t off_in, fuse_file_info* fi_in, fuse_ino_t,
                                 off_t off_out, fuse_file_info* fi_out, std::size_t len, int flags) {
    reply_written(r, of(r)->copy_range(r, file_of(fi_in), off_in, file_of(fi_out), off_out, len, flags));
  }

  static void op_flush(fuse_req_t r, fuse_ino_t, fuse_file_info* fi) {
    reply(r, of(r)->flush(r, file_of(fi), fi->lock_owner));
  }

  static void op_release(fuse_req_t r, fuse_ino_t, fuse_file_info* fi) {
    reply(r, of(r)->release(r, &file_of(fi)));
  }

  static void op_fsync(fuse_req_t r, fuse_ino_t, int datasync, fuse_file_info* fi) {
    reply(r, of(r)->fsync(r, file_of(fi), datasync));
  }

  static void op_setlk(fuse_req_t r, fuse_ino_t, fuse_file_info* fi, struct flock* lk, int sleep) {
    if (sleep == 0 || lk->l_type == F_UNLCK) {
      reply(r, of(r)->setlk(r, file_of(fi), fi->lock_owner, *lk, false));
      return;
    }
    // The handle outlives the request: the waiting program holds its descriptor.
    Impl* s = of(r);
    FrontFile* f = &file_of(fi);
    const std::uint64_t owner = fi->lock_owner;
    const struct flock want = *lk;
    s->wait_aside([s, r, f, owner, want] { reply(r, s->setlk(r, *f, owner, want, true)); });
  }

  static void op_getlk(fuse_req_t r, fuse_ino_t, fuse_file_info* fi, struct flock* lk) {
    reply_lock(r, of(r)->getlk(r, file_of(fi), fi->lock_owner, *lk));
  }

  static void op_flock(fuse_req_t r, fuse_ino_t, fuse_file_info* fi, int op) {
    if ((op & LOCK_NB) != 0 || (op & LOCK_UN) != 0) {
      reply(r, of(r)->flock(r, file_of(fi), fi->lock_owner, op));
      return;
    }
    Impl* s = of(r);  // a wait, aside as for setlk
    FrontFile* f = &file_of(fi);
    const std::uint64_t owner = fi->lock_owner;
    s->wait_aside([s, r, f, owner, op] { reply(r, s->flock(r, *f, owner, op)); });
  }

  static void op_ioctl(fuse_req_t r, fuse_ino_t, unsigned int cmd, void*, fuse_file_info* fi, unsigned flags,
                       const void* in, std::size_t in_size, std::size_t) {
    const FrontFile* f = (flags & FUSE_IOCTL_DIR) ? nullptr : &file_of(fi);
    reply_ioctl(r, of(r)->ioctl(r, f, cmd, flags, in, in_size));
  }

  // A folder open's answer, as for a file.
  void reply_opendir(fuse_req_t r, fuse_file_info* fi, const Answer<FrontDir*>& d) {
    if (!d) {
      fuse_reply_err(r, d.error());
      return;
    }
    keep(live_dirs, *d);
    fi->fh = reinterpret_cast<std::uint64_t>(*d);
    fi->cache_readdir = 0;
    fi->keep_cache = 0;
    if (fuse_reply_open(r, fi) != 0) {
      final_close((*d)->opener, (*d)->sfn, IFSFN_FINDCLOSE);
      drop(live_dirs, *d);
    }
  }

  static void op_opendir(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) {
    Impl* s = of(r);
    s->reply_opendir(r, fi, s->opendir(r, ino));
  }

  static void op_readdir(fuse_req_t r, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
    std::vector<char> buf;
    reply_data(r, of(r)->readdir(r, size, off, dir_of(fi), buf));
  }

  static void op_releasedir(fuse_req_t r, fuse_ino_t, fuse_file_info* fi) {
    reply(r, of(r)->releasedir(r, &dir_of(fi)));
  }

  static void op_mkdir(fuse_req_t r, fuse_ino_t parent, const char* name, mode_t) {
    Impl* s = of(r);
    s->reply_entry(r, parent, name, s->mkdir(r, parent, name));
  }

  static void op_rmdir(fuse_req_t r, fuse_ino_t parent, const char* name) {
    reply(r, of(r)->remove(r, parent, name, IFSFN_DIR, DELETE_DIR));
  }

  static void op_unlink(fuse_req_t r, fuse_ino_t parent, const char* name) {
    reply(r, of(r)->remove(r, parent, name, IFSFN_DELETE, 0));
  }

  static void op_rename(fuse_req_t r, fuse_ino_t parent, const char* name, fuse_ino_t np, const char* nn,
                        unsigned int flags) {
    reply(r, of(r)->rename(r, parent, name, np, nn, flags));
  }

  static void op_statfs(fuse_req_t r, fuse_ino_t) { reply_statfs(r, of(r)->statfs(r)); }

  static void op_getxattr(fuse_req_t r, fuse_ino_t ino, const char* name, std::size_t size) {
    reply_xattr(r, size, of(r)->getxattr(r, ino, name));
  }

  static void op_setxattr(fuse_req_t r, fuse_ino_t ino, const char* name, const char* value, std::size_t size,
                          int) {
    reply(r, of(r)->setxattr(r, ino, name, value, size));
  }

  static void op_listxattr(fuse_req_t r, fuse_ino_t, std::size_t size) {
    reply_xattr(r, size, std::string(kDosAttribName, sizeof kDosAttribName));
  }

  static void op_removexattr(fuse_req_t r, fuse_ino_t, const char*) { reply(r, fail(ENOTSUP)); }

  // Only files and folders.
  static void op_mknod(fuse_req_t r, fuse_ino_t, const char*, mode_t, dev_t) { reply(r, fail(EPERM)); }
  static void op_symlink(fuse_req_t r, const char*, fuse_ino_t, const char*) { reply(r, fail(EPERM)); }
  static void op_link(fuse_req_t r, fuse_ino_t, fuse_ino_t, const char*) { reply(r, fail(EPERM)); }

  static void op_init(void*, fuse_conn_info* conn) {
    // No cache that could answer a call without the hook.
    conn->want &=
        ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO |
          FUSE_CAP_EXPORT_SUPPORT | FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_SPLICE_WRITE |
          FUSE_CAP_CACHE_SYMLINKS | FUSE_CAP_IOCTL_DIR | FUSE_CAP_AUTO_INVAL_DATA | FUSE_CAP_POSIX_ACL);
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    if (conn->capable & FUSE_CAP_POSIX_LOCKS) conn->want |= FUSE_CAP_POSIX_LOCKS;
    if (conn->capable & FUSE_CAP_FLOCK_LOCKS) conn->want |= FUSE_CAP_FLOCK_LOCKS;
  }

  static const fuse_lowlevel_ops& operations() {
    static const fuse_lowlevel_ops ops = [] {
      fuse_lowlevel_ops o{};
      using I = Impl;
      o.init = I::op_init;
      o.lookup = I::op_lookup;
      o.forget = I::op_forget;
      o.forget_multi = I::op_forget_multi;
      o.getattr = I::op_getattr;
      o.setattr = I::op_setattr;
      o.access = I::op_access;
      o.open = I::op_open;
      o.create = I::op_create;
      o.read = I::op_read;
      o.write = I::op_write;
      o.copy_file_range = I::op_copy_file_range;
      o.flush = I::op_flush;
      o.release = I::op_release;
      o.fsync = I::op_fsync;
      o.setlk = I::op_setlk;
      o.getlk = I::op_getlk;
      o.flock = I::op_flock;
      o.ioctl = I::op_ioctl;
      o.opendir = I::op_opendir;
      o.readdir = I::op_readdir;
      o.releasedir = I::op_releasedir;
      o.mkdir = I::op_mkdir;
      o.rmdir = I::op_rmdir;
      o.unlink = I::op_unlink;
      o.rename = I::op_rename;
      o.statfs = I::op_statfs;
      o.getxattr = I::op_getxattr;
      o.setxattr = I::op_setxattr;
      o.listxattr = I::op_listxattr;
      o.removexattr = I::op_removexattr;
      o.mknod = I::op_mknod;
      o.symlink = I::op_symlink;
      o.link = I::op_link;
      return o;
    }();
    return ops;
  }
};

FuseFront::FuseFront() : impl_(std::make_unique<Impl>()) {}

FuseFront::~FuseFront() {
  if (impl_->se != nullptr) {
    if (impl_->mounted) fuse_session_unmount(impl_->se);
    fuse_session_destroy(impl_->se);
  }
  if (impl_->volume) impl_->volume->unmount();
}

Volume& FuseFront::volume() { return *impl_->volume; }

std::size_t FuseFront::drop_kernel_pages() {
  Impl& s = *impl_;
  if (s.se == nullptr || !s.mounted) return 0;
  return s.pages.drop([&s](NodeId node) { return fuse_lowlevel_notify_inval_inode(s.se, node, 0, 0); });
}

std::size_t FuseFront::pages_remembered() { return impl_->pages.size(); }

int FuseFront::start(const FrontOptions& options, std::string& error) {
  Impl& s = *impl_;
  s.opt = options;
  StartPlan plan;
  if (int e = check_start(options.drive_letter, options.backing, options.mountpoint, plan, error)) return e;
  s.drive = plan.drive;

  std::unique_ptr<BackingFs> fs;
  if (IfsError e = BackingFs::create(plan.backing, fs); failed(e)) {
    error = "backing folder " + plan.backing + ": cannot be opened (error " + std::to_string(code(e)) + ")";
    return errno_of(e);
  }
  s.volume = std::make_unique<Volume>(std::move(fs), s.drive);
  if (!s.volume->mount()) {
    error = "drive " + std::string(1, plan.letter) + ": cannot be served";
    return EBUSY;
  }

  std::string o = "fsname=" + std::string(1, plan.letter) + ":,subtype=acsifs";
  if (options.allow_other) o += ",allow_other";
  for (const std::string& m : options.mount_options) o += "," + m;
  // No set-user-id program and no device file on the drive takes effect, whoever mounts it:
  // mount.fuse3 run as root asks for suid and dev on every mount, and libfuse's last word wins.
  o += ",nosuid,nodev";
  std::vector<std::string> argv_s = {"acsifs", "-o", o};
  if (options.debug) argv_s.push_back("-d");
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  s.se = fuse_session_new(&args, &Impl::operations(), sizeof(fuse_lowlevel_ops), &s);
  fuse_opt_free_args(&args);
  if (s.se == nullptr) {
    error = "cannot start the FUSE session";
    return EIO;
  }
  if (fuse_session_mount(s.se, plan.mountpoint.c_str()) != 0) {
    error = "cannot mount " + plan.mountpoint + " (is /dev/fuse there, and may this user mount?)";
    fuse_session_destroy(s.se);
    s.se = nullptr;
    return EIO;
  }
  s.opt.mountpoint = plan.mountpoint;
  s.opt.backing = plan.backing;
  s.mounted = true;
  return 0;
}

bool FuseFront::handle_signals() {
  impl_->signals = impl_->se != nullptr && fuse_set_signal_handlers(impl_->se) == 0;
  return impl_->signals;
}

int FuseFront::run() {
  Impl& s = *impl_;
  if (s.se == nullptr) return EINVAL;
  fuse_loop_config* cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(cfg, s.opt.max_threads);
  fuse_loop_cfg_set_idle_threads(cfg, 4);
  fuse_loop_cfg_set_clone_fd(cfg, 1);
  int r = fuse_session_loop_mt(s.se, cfg);
  fuse_loop_cfg_destroy(cfg);
  s.end_waits();
  // The workers have ended: what the kernel never released is closed now.
  s.close_handles_left();
  if (s.signals) fuse_remove_signal_handlers(s.se);
  s.signals = false;
  // After stop() the mount is detached already; this closes the session's descriptor.
  if (s.mounted) fuse_session_unmount(s.se);
  s.mounted = false;
  return r < 0 ? -r : 0;
}

void FuseFront::stop() {
  Impl& s = *impl_;
  if (s.se == nullptr || s.stopping.exchange(true)) return;
  fuse_session_exit(s.se);
  // Detaching the mount ends the connection, which wakes the workers blocked on it.
  umount2(s.opt.mountpoint.c_str(), MNT_DETACH);
}

}  // namespace acs::ifs
