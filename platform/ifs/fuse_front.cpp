// Serves one DOS drive as a FUSE mount: requests to open, read, change and list files become IFS
// calls that run through the hook chain to a volume over a backing folder. Node numbers from the
// kernel become paths through a shared table, are checked against the drive's name and length
// rules, and travel in a request block under the identity of the calling process; the IFS code
// that comes back is answered as an errno. Open handles are heap objects the kernel holds by
// pointer. start must succeed before run, which serves on several workers until the session ends
// and then closes what is still held.
#define FUSE_USE_VERSION 312
#include "fuse_front.h"

#include <fuse3/fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "backing_fs.h"
#include "backing_volume.h"
#include "ifs_errors.h"
#include "platform/ifs/ifsmgr.h"
#include "platform/text/text.h"
#include "platform/vxd/parsed_path.h"
#include "platform/vxd/vxd_host.h"
#include "common/share_ioctl.h"

namespace acs::ifs {

namespace {

constexpr std::size_t kPathTextRoom = 260;           // the guard's path text, with its zero byte
constexpr std::uint32_t kFindAll = 0x37;             // every attribute but the volume label

// ---------------------------------------------------------------------------------------------
// Names the kernel knows: one node per (folder node, name as the kernel spelled it), so two
// spellings of one entry are two nodes that both resolve to it (no folder is ever aliased).

struct Node {
  // Together with name this is the node's key in the child index. The path is never stored, only
  // walked from parent to parent, so moving a folder moves everything below it without touching
  // those nodes.
  fuse_ino_t parent = 0;
  std::string name;
  // How many times the kernel was handed this node. It gives them back in forget, and the node may
  // go only when the count is 0.
  std::uint64_t lookups = 0;
  // False once the entry was deleted or replaced. The node then stays for the kernel's count alone
  // and no longer resolves to a path.
  bool linked = true;
};

// The tables are shared by all workers, so each method takes the mutex for its whole run. For a
// linked node other than the root, nodes_ and children_ mirror each other: a change to one without
// the other would let a name lead to the wrong node.
class NodeTable {
 public:
  // The root starts with a count of its own and has no entry in the child index; forget leaves it
  // alone, so each path walk has its end point.
  NodeTable() { nodes_[FUSE_ROOT_ID] = Node{0, "", 1, true}; }

  // Every call must match one successful reply that hands the node to the kernel; when the reply
  // fails, the caller takes the count back with forget. Looking up "FOO" twice under the root of a
  // new table answers node 2 both times, with a count of 2, while "foo" becomes node 3.
  fuse_ino_t add_lookup(fuse_ino_t parent, const std::string& name) {
    std::lock_guard g(mu_);
    auto key = std::make_pair(parent, name);
    auto it = children_.find(key);
    if (it != children_.end()) {
      ++nodes_[it->second].lookups;
      return it->second;
    }
    fuse_ino_t ino = next_++;
    nodes_[ino] = Node{parent, name, 1, true};
    children_[key] = ino;
    return ino;
  }

  // The kernel may give back several counts at once: with a count of 3, forget of 2 leaves 1 and
  // the node stays. A larger n than the count is taken as the whole count, since an unsigned
  // subtraction would wrap and keep the node for good.
  void forget(fuse_ino_t ino, std::uint64_t n) {
    if (ino == FUSE_ROOT_ID) return;
    std::lock_guard g(mu_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return;
    it->second.lookups = it->second.lookups > n ? it->second.lookups - n : 0;
    if (it->second.lookups == 0) {
      // An unlinked node has already lost its place in the index, and a new entry of the same name
      // may hold that place by now, so only a linked node may erase the key.
      if (it->second.linked) children_.erase({it->second.parent, it->second.name});
      nodes_.erase(it);
    }
  }

  // The names from the root down to the node; false for a node that is gone.
  bool path(fuse_ino_t ino, Path& out) {
    std::lock_guard g(mu_);
    out.clear();
    // The walk collects names from the leaf upward and is turned round at the end. One unlinked or
    // missing ancestor fails the whole path, so a file below a removed folder does not resolve
    // either. On failure the names gathered so far are still in out and must not be used.
    while (ino != FUSE_ROOT_ID) {
      auto it = nodes_.find(ino);
      if (it == nodes_.end() || !it->second.linked) return false;
      out.push_back(it->second.name);
      ino = it->second.parent;
    }
    std::reverse(out.begin(), out.end());
    return true;
  }

  // To be called only after the drive has really removed the entry. The node itself stays until
  // the kernel forgets it, but the name is free at once, so a new entry of that name gets a new
  // node number.
  void unlinked(fuse_ino_t parent, const std::string& name) {
    std::lock_guard g(mu_);
    auto it = children_.find({parent, name});
    if (it == children_.end()) return;
    nodes_[it->second].linked = false;
    children_.erase(it);
  }

  // Called after a successful rename. The moved node keeps its number and its count, so what the
  // kernel holds stays valid under the new name. If the source name has no node, only the target's
  // old node is detached.
  void renamed(fuse_ino_t parent, const std::string& name, fuse_ino_t np, const std::string& nn) {
    std::lock_guard g(mu_);
    // A node of the target's spelling names the moved entry from now on only if it is this one.
    auto target = children_.find({np, nn});
    if (target != children_.end()) {
      nodes_[target->second].linked = false;
      children_.erase(target);
    }
    auto it = children_.find({parent, name});
    if (it == children_.end()) return;
    fuse_ino_t ino = it->second;
    children_.erase(it);
    nodes_[ino].parent = np;
    nodes_[ino].name = nn;
    children_[{np, nn}] = ino;
  }

 private:
  std::mutex mu_;
  std::unordered_map<fuse_ino_t, Node> nodes_;
  std::map<std::pair<fuse_ino_t, std::string>, fuse_ino_t> children_;
  // Numbers only go up and none is given twice, which is why the replies can use the constant
  // generation 1: a number and generation pair never names two entries.
  fuse_ino_t next_ = FUSE_ROOT_ID + 1;
};

// The process a call acts for: its identity and its module name.
struct Caller {
  // A copy, not a reference into the request, so it can be used after a reply has freed the
  // request and can be kept in a handle for its final close.
  vxd::ProcessIdentity who;
  char name[VXD_MODULE_NAME_ROOM] = "";
};

// What fi->fh holds for an open file and for an open folder. The opener is the process the handle
// was opened for: the kernel's final close of a handle (release, releasedir) comes with no calling
// process, and is made for the process that opened it.
struct FrontFile {
  std::uint16_t sfn = kNoSfn;
  Caller opener;
};

struct FrontDir {
  // Guards entries and ended while op_readdir fills and reads them, as two reads of one folder
  // handle may run on two workers.
  std::mutex mu;
  std::uint16_t sfn = kNoSfn;
  Caller opener;
  struct Entry {
    std::string name;
    bool is_dir;
  };
  // Every entry found so far, in search order, kept for the life of the handle. The search only
  // goes forward, so a read that starts again at an earlier offset is answered from here.
  std::vector<Entry> entries;
  // Set when the search has said there is nothing more, so that no further FINDNEXT is sent on it.
  bool ended = false;
};

// May the kernel's name be a name on the drive? 0 or the errno for the program.
int check_name(std::string_view name) {
  // The length is counted in bytes of the kernel's UTF-8 spelling, so a name of 128 two-byte
  // letters (256 bytes) is refused here although it has only 128 characters.
  if (name.size() > 255) return ENAMETOOLONG;
  if (!text::fits_cp1251(name)) return EILSEQ;
  if (!valid_entry_name(name)) return EINVAL;
  return 0;
}

// The length of the guard's path text for the path: "A:" and "\NAME" for each name ("A:\" for the
// root), each character one byte of Windows-1251; it must leave room for the zero byte.
int check_path_room(const Path& p) {
  // For DIR and FILE.TXT the sum is 2 + (1 + 3) + (1 + 8) = 15, the length of A:\DIR\FILE.TXT. A
  // length of 259 still passes, and 260 is refused because the zero byte would not fit.
  std::size_t len = 2;
  for (const auto& n : p) len += 1 + text::char_count(n);
  if (p.empty()) len = 3;
  return len < kPathTextRoom ? 0 : ENAMETOOLONG;
}

// The result depends only on the FileInfo and the owner set for the mount. The read-only attribute
// takes the write bits from a file (0444 in place of 0666) but not from a folder.
void fill_stat(struct stat& st, fuse_ino_t ino, const FileInfo& i, uid_t uid, gid_t gid) {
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
  // stat counts blocks of 512 bytes whatever st_blksize says, rounded up: a size of 0 gives 0
  // blocks, 1 and 512 give 1, and 513 gives 2.
  st.st_blocks = static_cast<blkcnt_t>((i.size + 511) / 512);
  st.st_atim = i.atime;
  st.st_mtim = i.mtime;
  st.st_ctim = i.ctime;
}

// One IFS call: its request block and the parsed paths it points to.
struct Call {
  // The request holds plain pointers to the builders below and to buffers of the caller, so the
  // object has to stay where it is, with those buffers alive, until the call has come back.
  ifsreq req = make_request();
  vxd::ParsedPathBuilder parsed, spelled, parsed2, spelled2;

  ioreq& ir() { return req.ifsir; }

  // Sets the request's path (or, with second, the rename target) from names checked before.
  int set_path(const Path& p, bool second = false) {
    // Two forms of the path go along: one as the program spelled it and one with its Latin letters
    // in upper case. The upper form lands in ir_ppath or ir_ppath2, the spelled one in ir_upath
    // or, for a rename target, ir_uaux1. An error is an errno, not an IFS code.
    std::vector<std::u16string> kept, upper;
    for (const auto& n : p) {
      std::u16string u;
      if (!text::utf8_to_utf16(n, &u)) return EILSEQ;
      kept.push_back(u);
      text::upper_latin_in_place(u);
      upper.push_back(std::move(u));
    }
    auto& pp = second ? parsed2 : parsed;
    auto& sp = second ? spelled2 : spelled;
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

// The executable of the thread whose /proc/TID/exe link is open (as the link itself); empty when
// the thread has ended.
std::string exe_at(int exe_link) {
  char target[4096];
  // The empty name makes the call read the link that the descriptor itself stands for. readlinkat
  // cuts a long target without saying so, so a result that fills the buffer counts as unreadable
  // and gives the empty string.
  ssize_t n = readlinkat(exe_link, "", target, sizeof target);
  return n > 0 && static_cast<std::size_t>(n) < sizeof target ? std::string(target, static_cast<std::size_t>(n))
                                                                : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The process behind a request (see fuse_front.h).

struct CallerCache::Known {
  Known(int l, std::string e, const vxd::ProcessIdentity& w, const char* n)
      : link(l), exe(std::move(e)), who(w), name(n) {}
  // Runs when the last holder lets go, which may be an identify call still reading the link after
  // the map has dropped the entry. The descriptor number therefore cannot be closed and reused
  // under that reader.
  ~Known() { ::close(link); }
  Known(const Known&) = delete;
  Known& operator=(const Known&) = delete;
  int link;  // the thread's /proc/TID/exe link itself
  std::string exe;
  vxd::ProcessIdentity who;
  std::string name;
};

CallerCache::CallerCache() = default;
CallerCache::~CallerCache() = default;

std::size_t CallerCache::size() {
  std::lock_guard g(mu_);
  return known_.size();
}

void CallerCache::identify(pid_t tid, vxd::ProcessIdentity& who, char* name, std::size_t room) {
  // An id of 0 or below names no thread. It skips the cache both here and at the end, and goes
  // straight to query_process.
  if (tid > 0) {
    std::shared_ptr<Known> k;
    {
      std::lock_guard g(mu_);
      auto it = known_.find(tid);
      if (it != known_.end()) k = it->second;
    }
    // The read is made outside the lock; the entry (and so its link) lives while it is held.
    if (k) {
      // A kept entry never has an empty exe, so the empty string of an ended thread cannot match.
      // The same id with another executable does not match either; both cases fall through and ask
      // anew.
      if (exe_at(k->link) == k->exe) {
        who = k->who;
        std::snprintf(name, room, "%s", k->name.c_str());
        return;
      }
      std::lock_guard g(mu_);
      auto it = known_.find(tid);
      // Another worker may have put a fresh entry under this id while the link was read without
      // the lock. Only the very entry found stale is erased.
      if (it != known_.end() && it->second == k) known_.erase(it);
    }
  }
  int link = -1;
  std::string exe;
  if (tid > 0) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(tid));
    // O_PATH with O_NOFOLLOW opens the link and not the program it points to. It has to be opened
    // before query_process, so that the second read of it can show whether the thread lived
    // through the query.
    link = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (link >= 0) exe = exe_at(link);
  }
  vxd::query_process(static_cast<std::int32_t>(tid), &who, name, room);
  // Kept only when the thread of the link was alive, running the same executable, before and
  // after it was asked about: then the id named that thread all along.
  if (link < 0 || exe.empty() || who.pid == 0 || exe_at(link) != exe) {
    if (link >= 0) ::close(link);
    return;
  }
  // From here the entry owns the descriptor and closes it; on the early return above it was still
  // this function's to close.
  auto k = std::make_shared<Known>(link, std::move(exe), who, name);
  std::lock_guard g(mu_);
  // A full cache is emptied as a whole and not trimmed. That costs only new queries, and entries
  // that other workers are using live on through their own shared pointers.
  if (known_.size() >= kRoom) known_.clear();
  known_[tid] = std::move(k);
}

namespace {

}  // namespace

// ---------------------------------------------------------------------------------------------

struct FuseFront::Impl {
  // The caller's options, but after a successful start the mount point and backing folder in it
  // are the resolved paths. stop detaches the mount by that path.
  FrontOptions opt;
  // Counted from 1: A is 1, B is 2. It is the drive number handed to call_drive.
  int drive = 1;
  std::unique_ptr<Volume> volume;
  NodeTable nodes;
  fuse_session* se = nullptr;
  bool mounted = false;
  bool signals = false;
  // Lets only the first call of stop act, whichever threads call it.
  std::atomic<bool> stopping{false};
  CallerCache processes;

  // The handles the kernel holds. Those it never released (a program still had a file open when the
  // drive ended) are closed for their openers when the loop ends, so nothing stays held or leaks.
  std::mutex live_mu;
  std::unordered_set<FrontFile*> live_files;
  std::unordered_set<FrontDir*> live_dirs;

  // A handle has to enter its live set before the reply that gives it to the kernel: after that
  // reply its release may already run on another worker.
  template <class Handle>
  void keep(std::unordered_set<Handle*>& live, Handle* h) {
    std::lock_guard g(live_mu);
    live.insert(h);
  }
  // Frees the handle, so the pointer in fi->fh is dead afterwards. The final close has to come
  // first, as it needs the number and the opener stored in the handle.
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
      // The sets are emptied under the lock and worked through outside it, so that no close runs
      // through the hook chain while live_mu is held.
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

  // The pointer is the one start gave to fuse_session_new. It stays good because FuseFront keeps
  // its Impl on the heap for its whole life.
  static Impl* of(fuse_req_t r) { return static_cast<Impl*>(fuse_req_userdata(r)); }

  // The process behind a request. Ask before replying: a reply frees the request.
  Caller caller(fuse_req_t r) {
    Caller who;
    const fuse_ctx* ctx = fuse_req_ctx(r);
    // A request without a context is asked about as id 0, which the cache never keeps.
    processes.identify(ctx != nullptr ? ctx->pid : 0, who.who, who.name, sizeof who.name);
    return who;
  }

  // The process a final close acts for: the one behind the request when the kernel names one,
  // else the one that opened the handle.
  Caller closer(fuse_req_t r, const Caller& opener) {
    const fuse_ctx* ctx = fuse_req_ctx(r);
    if (ctx == nullptr || ctx->pid <= 0) return opener;
    return caller(r);
  }

  // Runs one call through the hook chain as the process; answers the IFS code.
  int call(const Caller& who, int fn, Call& c) {
    // The scope object lives until call_drive has returned, so the identity covers the whole way
    // down the chain and back up.
    vxd::ActingFor scope(who.who, who.name);
    c.ir().ir_pid = who.who.pid;
    return call_drive(drive, fn, IFSFH_RES_LOCAL, BCS_WANSI, &c.req);
  }
  // Results here and in the other helpers that reach call are IFS codes, while node_path,
  // child_path and set_path answer errno values. A handler must convert the first kind with
  // errno_from_ifs_error and pass the second on as it is.
  int call(fuse_req_t r, int fn, Call& c) { return call(caller(r), fn, c); }

  // A call on an open handle.
  int handle_call(const Caller& who, int fn, std::uint16_t sfn, Call& c) {
    // A number the handle table does not know ends here, before the hook chain sees anything.
    // Otherwise prepare fills the request for that handle; position, length and buffers are set by
    // the caller.
    if (!volume->handles().prepare(sfn, &c.req)) return ERROR_INVALID_HANDLE;
    return call(who, fn, c);
  }
  int handle_call(fuse_req_t r, int fn, std::uint16_t sfn, Call& c) {
    return handle_call(caller(r), fn, sfn, c);
  }

  // The node's path, checked for the drive's rules; 0 or an errno.
  int node_path(fuse_ino_t ino, Path& p) {
    if (!nodes.path(ino, p)) return ENOENT;
    return check_path_room(p);
  }
  int child_path(fuse_ino_t parent, const char* name, Path& p) {
    // The name is checked before the path is looked up, so a name the drive cannot hold gets its
    // own errno even when the parent is gone.
    if (int e = check_name(name)) return e;
    if (!nodes.path(parent, p)) return ENOENT;
    p.push_back(name);
    return check_path_room(p);
  }

  // FILEATTRIB on a path with an AttribBlock; answers the IFS code.
  int attrib(fuse_req_t r, const Path& p, std::uint8_t sub, AttribBlock& block, std::uint32_t attr = 0) {
    Call c;
    if (int e = c.set_path(p)) return ifs_error_from_errno(e);
    c.ir().ir_flags = sub;
    c.ir().ir_attr = attr;
    // The block works in both directions: it carries the mask and times to set, and after success
    // the callers read the entry's current state from its info member.
    c.ir().ir_data = &block;
    return call(r, IFSFN_FILEATTRIB, c);
  }

  void reply_entry(fuse_req_t r, fuse_ino_t parent, const std::string& name, bool is_dir) {
    fuse_entry_param e{};
    e.ino = nodes.add_lookup(parent, name);
    e.generation = 1;
    e.attr.st_ino = e.ino;
    // Only the kind: sizes, times and attributes come from a decided FILEATTRIB call.
    e.attr.st_mode = is_dir ? S_IFDIR : S_IFREG;
    e.attr.st_nlink = 1;
    // Timeouts of 0 let the kernel trust neither the name nor the attributes afterwards, so the
    // next use asks again and meets the hook chain. Longer ones would let it answer from memory.
    e.attr_timeout = 0;
    e.entry_timeout = 0;
    // If the reply did not reach the kernel, no forget will ever come for this count, so it is
    // taken back here.
    if (fuse_reply_entry(r, &e) != 0) nodes.forget(e.ino, 1);
  }

  int open_call(const Caller& who, const Path& p, int flags, std::uint16_t action, std::uint32_t attr,
                std::uint16_t& sfn, bool& created) {
    Call c;
    if (int e = c.set_path(p)) return ifs_error_from_errno(e);
    int acc = flags & O_ACCMODE;
    // Each open starts as deny-none; a holder sets a stricter share mode later through op_ioctl.
    // O_RDWR with O_APPEND, for example, gives ACCESS_READWRITE with SHARE_DENYNONE, and
    // kOpenAppend in ir_aux3.
    c.ir().ir_flags = static_cast<std::uint8_t>(
        (acc == O_WRONLY ? ACCESS_WRITEONLY : acc == O_RDWR ? ACCESS_READWRITE : ACCESS_READONLY) |
        SHARE_DENYNONE);
    c.ir().ir_options = action;
    c.ir().ir_attr = attr;
    c.ir().ir_aux3 = (flags & O_APPEND) ? kOpenAppend : 0;
    c.ir().ir_sfn = kNoSfn;
    int e = call(who, IFSFN_OPEN, c);
    if (e != 0) return e;
    // Set on success only, so after an error the caller's sfn is unchanged and there is nothing to
    // close. ir_options went down as the wanted action and comes back as what was done.
    sfn = c.ir().ir_sfn;
    created = c.ir().ir_options == ACTION_CREATED;
    return 0;
  }

  // The final close of a handle: the number is freed after the call has come back up the chain,
  // and a handle the file system never saw closed is freed all the same.
  int final_close(const Caller& who, std::uint16_t sfn, int fn) {
    Call c;
    HandleInfo info;
    // The lookup takes the volume's file handle while the number is still valid. The number must
    // stay in the table through handle_call, whose prepare needs it, and is freed as the last step
    // whatever the call answered.
    if (!volume->handles().lookup(sfn, &info)) return ERROR_INVALID_HANDLE;
    c.ir().ir_flags = CLOSE_FINAL;
    int e = handle_call(who, fn, sfn, c);
    if (c.ir().ir_fh != nullptr) volume->discard(info.fh);
    volume->handles().close(sfn);
    return e;
  }

  // ---- the operations -------------------------------------------------------------------------

  static void op_lookup(fuse_req_t r, fuse_ino_t parent, const char* name) {
    Impl* s = of(r);
    Path p;
    if (int e = s->child_path(parent, name, p)) return void(fuse_reply_err(r, e));
    bool is_dir = false;
    // This asks the backing file system directly and not through call, so no hook decides it. Only
    // the entry's existence and kind come out of it.
    if (int e = s->volume->fs().entry_kind(p, is_dir)) return void(fuse_reply_err(r, errno_from_ifs_error(e)));
    s->reply_entry(r, parent, name, is_dir);
  }

  static void op_forget(fuse_req_t r, fuse_ino_t ino, std::uint64_t n) {
    of(r)->nodes.forget(ino, n);
    // A forget has no answer, but the request still has to be ended this way to be freed.
    fuse_reply_none(r);
  }

  static void op_forget_multi(fuse_req_t r, std::size_t count, fuse_forget_data* list) {
    for (std::size_t i = 0; i < count; ++i) of(r)->nodes.forget(list[i].ino, list[i].nlookup);
    fuse_reply_none(r);
  }

  static void op_getattr(fuse_req_t r, fuse_ino_t ino, fuse_file_info*) {
    Impl* s = of(r);
    Path p;
    // The attributes are asked for by path even when the kernel passes an open handle, and the
    // timeout of 0 in the reply makes it ask again each time.
    if (int e = s->node_path(ino, p)) return void(fuse_reply_err(r, e));
    AttribBlock b;
    if (int e = s->attrib(r, p, GET_ATTRIBUTES, b)) return void(fuse_reply_err(r, errno_from_ifs_error(e)));
    struct stat st;
    fill_stat(st, ino, b.info, s->opt.uid, s->opt.gid);
    fuse_reply_attr(r, &st, 0);
  }

  static void op_setattr(fuse_req_t r, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
    Impl* s = of(r);
    Path p;
    if (int e = s->node_path(ino, p)) return void(fuse_reply_err(r, e));
    // Ownership is checked before anything is changed, so a refused chown leaves size, mode and
    // times alone. The steps that follow run in the order size, mode, times, and the reply shows
    // the info of the last one done.
    if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
      // A FAT drive has no owners; only the owner it shows may be "set".
      if (((to_set & FUSE_SET_ATTR_UID) && attr->st_uid != s->opt.uid) ||
          ((to_set & FUSE_SET_ATTR_GID) && attr->st_gid != s->opt.gid))
        return void(fuse_reply_err(r, EPERM));
    }
    FileInfo info;
    bool have = false;
    if (to_set & FUSE_SET_ATTR_SIZE) {
      if (attr->st_size < 0) return void(fuse_reply_err(r, EINVAL));
      Call c;
      // A write of length 0 sets the file's size to ir_pos, so a position of 100 makes the file
      // 100 bytes long. ir_fsd[1] is where the file's new state is put for the reply.
      c.ir().ir_length = 0;
      c.ir().ir_pos = attr->st_size;
      c.ir().ir_fsd[1] = &info;
      int e;
      // ftruncate comes with a handle, which is used as it is. truncate comes with a path only, so
      // the file is opened for writing, sized and closed again, all three for the one caller found
      // at the start.
      if (fi != nullptr) {
        e = s->handle_call(r, IFSFN_WRITE, reinterpret_cast<FrontFile*>(fi->fh)->sfn, c);
      } else {
        Caller who = s->caller(r);
        std::uint16_t sfn = kNoSfn;
        bool created;
        e = s->open_call(who, p, O_WRONLY, ACTION_OPENEXISTING, 0, sfn, created);
        if (e == 0) {
          e = s->handle_call(who, IFSFN_WRITE, sfn, c);
          s->final_close(who, sfn, IFSFN_CLOSE);
        }
      }
      if (e != 0) return void(fuse_reply_err(r, errno_from_ifs_error(e)));
      have = true;
    }
    if (to_set & FUSE_SET_ATTR_MODE) {
      AttribBlock b;
      b.set_mask = dosattr::read_only;
      // Any write bit makes the file writable: 0644 & 0222 is 0200, so the attribute is cleared,
      // while 0444 & 0222 is 0 and sets it. The mask above names read-only as the one bit to
      // change.
      std::uint32_t ro = (attr->st_mode & 0222) ? 0 : dosattr::read_only;
      if (int e = s->attrib(r, p, SET_ATTRIBUTES, b, ro)) return void(fuse_reply_err(r, errno_from_ifs_error(e)));
      info = b.info;
      have = true;
    }
    if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
      AttribBlock b;
      timespec now;
      // The clock is read once, so that a touch setting both times to now gives them the same
      // value.
      clock_gettime(CLOCK_REALTIME, &now);
      if (to_set & FUSE_SET_ATTR_ATIME) b.atime = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? now : attr->st_atim;
      if (to_set & FUSE_SET_ATTR_MTIME) b.mtime = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? now : attr->st_mtim;
      // When both times are set, the one modify-time call is made and the block carries both
      // values. The last-access form is used only when the access time comes alone.
      std::uint8_t sub = (to_set & FUSE_SET_ATTR_MTIME) ? SET_ATTRIB_MODIFY_DATETIME : SET_ATTRIB_LAST_ACCESS_DATETIME;
      if (int e = s->attrib(r, p, sub, b)) return void(fuse_reply_err(r, errno_from_ifs_error(e)));
      info = b.info;
      have = true;
    }
    if (!have) {
      // Nothing the drive keeps was changed (ctime, or an owner it already shows).
      AttribBlock b;
      if (int e = s->attrib(r, p, GET_ATTRIBUTES, b)) return void(fuse_reply_err(r, errno_from_ifs_error(e)));
      info = b.info;
    }
    struct stat st;
    fill_stat(st, ino, info, s->opt.uid, s->opt.gid);
    fuse_reply_attr(r, &st, 0);
  }

  static void op_access(fuse_req_t r, fuse_ino_t ino, int mask) {
    Impl* s = of(r);
    Path p;
    if (int e = s->node_path(ino, p)) return void(fuse_reply_err(r, e));
    AttribBlock b;
    if (int e = s->attrib(r, p, GET_ATTRIBUTES, b)) return void(fuse_reply_err(r, errno_from_ifs_error(e)));
    // A check for mere existence or for reading passes once the attribute call has succeeded.
    // Writing is refused only for a read-only file, and executing for every file; folders pass
    // both tests.
    bool dir = b.info.is_dir();
    if ((mask & W_OK) && !dir && (b.info.attributes & dosattr::read_only)) return void(fuse_reply_err(r, EACCES));
    if ((mask & X_OK) && !dir) return void(fuse_reply_err(r, EACCES));
    fuse_reply_err(r, 0);
  }

  void open_reply_setup(fuse_file_info* fi, std::uint16_t sfn, const Caller& opener) {
    auto* f = new FrontFile;
    f->sfn = sfn;
    f->opener = opener;
    keep(live_files, f);
    fi->fh = reinterpret_cast<std::uint64_t>(f);
    // Direct I/O keeps the page cache out, so reads and writes of the program reach op_read and
    // op_write and with them the hook chain. Cached pages would answer a read without asking.
    fi->direct_io = 1;
    fi->keep_cache = 0;
  }

  static void op_open(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) {
    Impl* s = of(r);
    Path p;
    if (int e = s->node_path(ino, p)) return void(fuse_reply_err(r, e));
    // O_TRUNC arrives here only because op_init asks for atomic truncation; otherwise the kernel
    // would send the truncation as a setattr of its own.
    std::uint16_t action = (fi->flags & O_TRUNC) ? ACTION_REPLACEEXISTING : ACTION_OPENEXISTING;
    std::uint16_t sfn = kNoSfn;
    bool created;
    // Found before the reply, as the failure path below needs it when the request is already
    // freed.
    Caller who = s->caller(r);
    if (int e = s->open_call(who, p, fi->flags, action, 0, sfn, created))
      return void(fuse_reply_err(r, errno_from_ifs_error(e)));
    s->open_reply_setup(fi, sfn, who);
    // The reply frees the request; a handle the kernel did not take is closed for its opener.
    if (fuse_reply_open(r, fi) != 0) {
      s->final_close(who, sfn, IFSFN_CLOSE);
      s->drop(s->live_files, reinterpret_cast<FrontFile*>(fi->fh));
    }
  }

  static void op_create(fuse_req_t r, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    Impl* s = of(r);
    Path p;
    if (int e = s->child_path(parent, name, p)) return void(fuse_reply_err(r, e));
    std::uint16_t action = ACTION_CREATENEW;
    // With O_EXCL the action is create-new alone, so an existing file is an error. Without it one
    // more bit says what to do with an existing file: O_CREAT with O_TRUNC gives create-new plus
    // replace-existing, and O_CREAT alone gives create-new plus open-existing.
    if (!(fi->flags & O_EXCL)) action |= (fi->flags & O_TRUNC) ? ACTION_REPLACEEXISTING : ACTION_OPENEXISTING;
    std::uint32_t attr = (mode & 0222) ? 0 : dosattr::read_only;
    std::uint16_t sfn = kNoSfn;
    bool created;
    Caller who = s->caller(r);
    if (int e = s->open_call(who, p, fi->flags, action, attr, sfn, created))
      return void(fuse_reply_err(r, errno_from_ifs_error(e)));
    s->open_reply_setup(fi, sfn, who);
    fuse_entry_param e{};
    // A create reply also hands out a node, so it counts as a lookup just as in reply_entry. If
    // the reply fails, the count, the handle and the FrontFile must all be undone.
    e.ino = s->nodes.add_lookup(parent, name);
    e.generation = 1;
    e.attr.st_ino = e.ino;
    e.attr.st_mode = S_IFREG;
    e.attr.st_nlink = 1;
    if (fuse_reply_create(r, &e, fi) != 0) {
      s->nodes.forget(e.ino, 1);
      s->final_close(who, sfn, IFSFN_CLOSE);
      s->drop(s->live_files, reinterpret_cast<FrontFile*>(fi->fh));
    }
  }

  static void op_read(fuse_req_t r, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
    Impl* s = of(r);
    // One buffer for each worker thread, which grows to the largest read seen and is not cleared
    // in between. Only the bytes the call reports as read may therefore go into the reply.
    thread_local std::vector<char> buf;
    if (buf.size() < size) buf.resize(size);
    Call c;
    c.ir().ir_data = buf.data();
    c.ir().ir_length = static_cast<std::uint32_t>(size);
    c.ir().ir_pos = off;
    if (int e = s->handle_call(r, IFSFN_READ, reinterpret_cast<FrontFile*>(fi->fh)->sfn, c))
      return void(fuse_reply_err(r, errno_from_ifs_error(e)));
    // ir_length comes back as the number of bytes read. It is capped at the size asked for so that
    // the reply can never run past the buffer; 0 tells the program that the file has ended.
    fuse_reply_buf(r, buf.data(), std::min<std::size_t>(c.ir().ir_length, size));
  }

  static void op_write(fuse_req_t r, fuse_ino_t, const char* data, std::size_t size, off_t off,
                       fuse_file_info* fi) {
    Impl* s = of(r);
    if (size == 0) return void(fuse_reply_write(r, 0));  // a length of 0 would truncate
    Call c;
    // The request's data pointer is not const because reads use the same field; the cast only
    // makes the types fit.
    c.ir().ir_data = const_cast<char*>(data);
    c.ir().ir_length = static_cast<std::uint32_t>(size);
    c.ir().ir_pos = off;
    if (int e = s->handle_call(r, IFSFN_WRITE, reinterpret_cast<FrontFile*>(fi->fh)->sfn, c))
      return void(fuse_reply_err(r, errno_from_ifs_error(e)));
    // The count comes from the call and not from size, so the program learns of a short write.
    fuse_reply_write(r, c.ir().ir_length);
  }

  static void op_flush(fuse_req_t r, fuse_ino_t, fuse_file_info* fi) {
    Impl* s = of(r);
    Call c;
    // A flush comes for each close of a descriptor, and duplicates may still be open, so it is
    // sent as CLOSE_HANDLE and keeps the number and the FrontFile. Only op_release sends
    // CLOSE_FINAL. The lock owner goes along in the field that lock_call uses for it.
    c.ir().ir_flags = CLOSE_HANDLE;
    c.ir().ir_aux3 = fi->lock_owner;
    int e = s->handle_call(r, IFSFN_CLOSE, reinterpret_cast<FrontFile*>(fi->fh)->sfn, c);
    fuse_reply_err(r, errno_from_ifs_error(e));
  }

  static void op_release(fuse_req_t r, fuse_ino_t, fuse_file_info* fi) {
    Impl* s = of(r);
    auto* f = reinterpret_cast<FrontFile*>(fi->fh);
    // The process is worked out while the request is still alive, the close runs with it, and only
    // then is the FrontFile freed. The reply is 0 whatever the close answered, since a release has
    // no program waiting for its result.
    s->final_close(s->closer(r, f->opener), f->sfn, IFSFN_CLOSE);
    s->drop(s->live_files, f);
    fuse_reply_err(r, 0);
  }

  static void op_fsync(fuse_req_t r, fuse_ino_t, int datasync, fuse_file_info* fi) {
    Impl* s = of(r);
    Call c;
    c.ir().ir_options = FILE_COMMIT_NOACCESSUPDATE;
    c.ir().ir_aux3 = datasync ? 1 : 0;
    int e = s->handle_call(r, IFSFN_COMMIT, reinterpret_cast<FrontFile*>(fi->fh)->sfn, c);
    fuse_reply_err(r, errno_from_ifs_error(e));
  }

  int lock_call(fuse_req_t r, fuse_file_info* fi, std::uint64_t owner, bool unlock, bool shared,
                bool wait, std::uint64_t start, std::uint64_t len) {
    Call c;
    c.ir().ir_flags = unlock ? UNLOCK_REGION : LOCK_REGION;
    c.ir().ir_pos = static_cast<std::int64_t>(start);
    // A length of 0 means to the end of the file, however far it grows, as in fcntl.
    c.ir().ir_aux2 = len;
    c.ir().ir_aux3 = owner;
    c.ir().ir_options = static_cast<std::uint16_t>((shared ? kLockShared : 0) | (wait ? kLockWait : 0));
    // A waiting lock can ask through this function whether the program was interrupted. It refers
    // to the request, which is still valid because the reply comes after the call, and the request
    // block points to this local object, so the call must finish before this function returns.
    std::function<bool()> cancelled = [r] { return fuse_req_interrupted(r) != 0; };
    c.ir().ir_fsd[0] = &cancelled;
    return handle_call(r, IFSFN_FILELOCKS, reinterpret_cast<FrontFile*>(fi->fh)->sfn, c);
  }

  static void op_setlk(fuse_req_t r, fuse_ino_t, fuse_file_info* fi, struct flock* lk, int sleep) {
    Impl* s = of(r);
    // Start and length become unsigned below, where a negative value would turn into a huge range.
    if (lk->l_start < 0 || lk->l_len < 0) return void(fuse_reply_err(r, EINVAL));
    bool unlock = lk->l_type == F_UNLCK;
    int e = s->lock_call(r, fi, fi->lock_owner, unlock, lk->l_type == F_RDLCK, sleep != 0,
                         static_cast<std::uint64_t>(lk->l_start), static_cast<std::uint64_t>(lk->l_len));
    fuse_reply_err(r, errno_from_ifs_error(e));
  }

  static void op_getlk(fuse_req_t r, fuse_ino_t, fuse_file_info* fi, struct flock* lk) {
    Impl* s = of(r);
    Call c;
    c.ir().ir_flags = kHandleTestLock;
    c.ir().ir_pos = lk->l_start;
    c.ir().ir_aux2 = static_cast<std::uint64_t>(lk->l_len);
    c.ir().ir_aux3 = fi->lock_owner;
    c.ir().ir_options = lk->l_type == F_RDLCK ? kLockShared : 0;
    if (int e = s->handle_call(r, IFSFN_HANDLEINFO, reinterpret_cast<FrontFile*>(fi->fh)->sfn, c))
      return void(fuse_reply_err(r, errno_from_ifs_error(e)));
    struct flock out = *lk;
    // An ir_attr of 0 means that no lock stands in the way, which fcntl reports as F_UNLCK with
    // the other fields as they came. Otherwise the request's fields have been overwritten with the
    // conflicting lock, and its range and kind are copied out.
    if (c.ir().ir_attr == 0) {
      out.l_type = F_UNLCK;
    } else {
      out.l_type = (c.ir().ir_options & kLockShared) ? F_RDLCK : F_WRLCK;
      out.l_whence = SEEK_SET;
      out.l_start = c.ir().ir_pos;
      out.l_len = static_cast<off_t>(c.ir().ir_aux2);
      out.l_pid = 0;
    }
    fuse_reply_lock(r, &out);
  }

  static void op_flock(fuse_req_t r, fuse_ino_t, fuse_file_info* fi, int op) {
    Impl* s = of(r);
    // flock locks are the open file's, in an owner space of their own.
    std::uint64_t owner = fi->lock_owner ^ (1ULL << 63);
    int kind = op & (LOCK_SH | LOCK_EX | LOCK_UN);
    // A start and length of 0 cover the whole file, which is all flock knows. Without LOCK_NB the
    // call may wait.
    int e = s->lock_call(r, fi, owner, kind == LOCK_UN, kind == LOCK_SH, (op & LOCK_NB) == 0, 0, 0);
    fuse_reply_err(r, e == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : errno_from_ifs_error(e));
  }

  static void op_ioctl(fuse_req_t r, fuse_ino_t, unsigned int cmd, void*, fuse_file_info* fi,
                       unsigned flags, const void* in, std::size_t in_size, std::size_t) {
    Impl* s = of(r);
    if ((flags & FUSE_IOCTL_DIR) || cmd != static_cast<unsigned int>(ACS_IOC_SET_SHARE))
      return void(fuse_reply_err(r, ENOTTY));
    // The command's number encodes a 4-byte argument written by the program, so the kernel has
    // already copied it into in; the program's own pointer is not touched.
    if (in_size < sizeof(std::uint32_t)) return void(fuse_reply_err(r, EINVAL));
    std::uint32_t share;
    std::memcpy(&share, in, sizeof share);
    Call c;
    c.ir().ir_flags = kHandleSetShare;
    // The field has 16 bits. A plain cast would turn 0x10020 into 0x20, a valid deny-write; the
    // clamp makes it 0xFFFF, which is none of the share modes.
    c.ir().ir_options = static_cast<std::uint16_t>(share > 0xFFFF ? 0xFFFF : share);
    int e = s->handle_call(r, IFSFN_HANDLEINFO, reinterpret_cast<FrontFile*>(fi->fh)->sfn, c);
    if (e != 0) return void(fuse_reply_err(r, errno_from_ifs_error(e)));
    fuse_reply_ioctl(r, 0, nullptr, 0);
  }

  static void op_opendir(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) {
    Impl* s = of(r);
    Path p;
    // The length is not checked here as in node_path, because the search pattern added next
    // belongs to the text that must fit. For the root that text is A:\*.*, 6 characters.
    if (!s->nodes.path(ino, p)) return void(fuse_reply_err(r, ENOENT));
    p.push_back("*.*");
    if (int e = check_path_room(p)) return void(fuse_reply_err(r, e));
    Call c;
    if (int e = c.set_path(p)) return void(fuse_reply_err(r, e));
    vxd_find_data fd{};
    c.ir().ir_attr = kFindAll;
    c.ir().ir_data = &fd;
    c.ir().ir_sfn = kNoSfn;
    Caller who = s->caller(r);
    int e = s->call(who, IFSFN_FINDOPEN, c);
    // No more files is not a failure: the folder opens and simply has nothing to list beyond "."
    // and "..". The search's first find comes back with FINDOPEN itself, so it is stored here and
    // op_readdir goes on with the second.
    if (e != 0 && e != ERROR_NO_MORE_FILES) return void(fuse_reply_err(r, errno_from_ifs_error(e)));
    auto* d = new FrontDir;
    d->sfn = c.ir().ir_sfn;
    d->opener = who;
    s->keep(s->live_dirs, d);
    if (e == 0) d->entries.push_back(entry_of(fd));
    else d->ended = true;
    fi->fh = reinterpret_cast<std::uint64_t>(d);
    fi->cache_readdir = 0;
    fi->keep_cache = 0;
    if (fuse_reply_open(r, fi) != 0) {
      s->final_close(who, d->sfn, IFSFN_FINDCLOSE);
      s->drop(s->live_dirs, d);
    }
  }

  static FrontDir::Entry entry_of(const vxd_find_data& fd) {
    // The count stops at the field's 260 units as well as at a zero, so a name that fills the
    // field is not read past its end.
    std::size_t n = 0;
    while (n < 260 && fd.file_name[n] != 0) ++n;
    std::string name;
    text::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(fd.file_name), n), &name);
    return {name, (fd.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
  }

  static void op_readdir(fuse_req_t r, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
    Impl* s = of(r);
    auto* d = reinterpret_cast<FrontDir*>(fi->fh);
    std::vector<char> buf(size);
    std::size_t used = 0;
    int error = 0;
    {
      // The folder handle is let go before the reply: once the kernel has its answer, the program
      // may close the folder, and the releasedir that frees this handle may already run on another
      // worker while this one would still be unlocking it.
      std::lock_guard g(d->mu);
      // Worked out at most once in a read, and only if a further entry has to be fetched; a read
      // served from stored entries needs no process.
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
          // Fetches until entry k exists, the search ends or an error comes. At offset 3, k is 1,
          // the second found entry: one FINDNEXT gets it if only the first is stored so far.
          while (k >= d->entries.size() && !d->ended && error == 0) {
            // Each further entry is one FINDNEXT.
            if (!who) who = s->caller(r);
            Call c;
            vxd_find_data fd{};
            c.ir().ir_data = &fd;
            int e = s->handle_call(*who, IFSFN_FINDNEXT, d->sfn, c);
            if (e == ERROR_NO_MORE_FILES) {
              d->ended = true;
            } else if (e != 0) {
              error = e;  // the entries found so far are answered first
            } else {
              d->entries.push_back(entry_of(fd));
            }
          }
          if (k >= d->entries.size()) break;
          name = d->entries[k].name;
          st.st_mode = d->entries[k].is_dir ? S_IFDIR : S_IFREG;
        }
        // Only a number for the listing, which is never 0: "." gets 2, ".." gets 3 and the first
        // found entry 4. It is not the entry's node number in the NodeTable.
        st.st_ino = static_cast<ino_t>(i + 2);
        std::size_t need = fuse_add_direntry(r, nullptr, 0, name.c_str(), nullptr, 0);
        // An entry goes in whole or not at all. Each one carries i + 1 as the offset to go on
        // from, so the one that did not fit is the first of the next read, taken from the stored
        // entries without a new search call.
        if (used + need > size) break;
        fuse_add_direntry(r, buf.data() + used, size - used, name.c_str(), &st, static_cast<off_t>(i + 1));
        used += need;
      }
    }
    // An error is answered only when there is nothing else to give. It is not remembered in the
    // handle, so after a partial answer the next read tries the FINDNEXT again and meets the error
    // itself if it persists.
    if (error != 0 && used == 0) return void(fuse_reply_err(r, errno_from_ifs_error(error)));
    fuse_reply_buf(r, buf.data(), used);
  }

  static void op_releasedir(fuse_req_t r, fuse_ino_t, fuse_file_info* fi) {
    Impl* s = of(r);
    auto* d = reinterpret_cast<FrontDir*>(fi->fh);
    s->final_close(s->closer(r, d->opener), d->sfn, IFSFN_FINDCLOSE);
    s->drop(s->live_dirs, d);
    fuse_reply_err(r, 0);
  }

  // The common form of the calls that need one path and a sub-function but no data: making and
  // removing folders, and deleting files.
  int named(fuse_req_t r, int fn, std::uint8_t sub, const Path& p) {
    Call c;
    if (int e = c.set_path(p)) return ifs_error_from_errno(e);
    c.ir().ir_flags = sub;
    return call(r, fn, c);
  }

  static void op_mkdir(fuse_req_t r, fuse_ino_t parent, const char* name, mode_t) {
    Impl* s = of(r);
    Path p;
    if (int e = s->child_path(parent, name, p)) return void(fuse_reply_err(r, e));
    if (int e = s->named(r, IFSFN_DIR, CREATE_DIR, p)) return void(fuse_reply_err(r, errno_from_ifs_error(e)));
    s->reply_entry(r, parent, name, true);
  }

  static void op_rmdir(fuse_req_t r, fuse_ino_t parent, const char* name) {
    Impl* s = of(r);
    Path p;
    if (int e = s->child_path(parent, name, p)) return void(fuse_reply_err(r, e));
    int e = s->named(r, IFSFN_DIR, DELETE_DIR, p);
    // Only after success, so a refused removal leaves the node resolving as before.
    if (e == 0) s->nodes.unlinked(parent, name);
    fuse_reply_err(r, errno_from_ifs_error(e));
  }

  static void op_unlink(fuse_req_t r, fuse_ino_t parent, const char* name) {
    Impl* s = of(r);
    Path p;
    if (int e = s->child_path(parent, name, p)) return void(fuse_reply_err(r, e));
    int e = s->named(r, IFSFN_DELETE, 0, p);
    if (e == 0) s->nodes.unlinked(parent, name);
    fuse_reply_err(r, errno_from_ifs_error(e));
  }

  static void op_rename(fuse_req_t r, fuse_ino_t parent, const char* name, fuse_ino_t np,
                        const char* nn, unsigned int flags) {
    Impl* s = of(r);
    // The exchange and whiteout forms of renameat2 have no counterpart in the one rename call made
    // here, so they are refused before anything is looked up.
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return void(fuse_reply_err(r, EINVAL));
    Path from, to;
    if (int e = s->child_path(parent, name, from)) return void(fuse_reply_err(r, e));
    if (int e = s->child_path(np, nn, to)) return void(fuse_reply_err(r, e));
    Call c;
    if (int e = c.set_path(from)) return void(fuse_reply_err(r, e));
    if (int e = c.set_path(to, true)) return void(fuse_reply_err(r, e));
    int e = s->call(r, IFSFN_RENAME, c);
    // The table follows only a rename that took place. Both names were checked beforehand, so the
    // new name may enter it as it is.
    if (e == 0) s->nodes.renamed(parent, name, np, nn);
    fuse_reply_err(r, errno_from_ifs_error(e));
  }

  static void op_statfs(fuse_req_t r, fuse_ino_t) {
    Impl* s = of(r);
    Call c;
    DiskInfo d;
    c.ir().ir_data = &d;
    if (int e = s->call(r, IFSFN_GETDISKINFO, c)) return void(fuse_reply_err(r, errno_from_ifs_error(e)));
    struct statvfs v {};
    // Both sizes are the same because the block counts are in units of f_frsize: 1000 blocks of
    // 4096 bytes are 4,096,000 bytes.
    v.f_bsize = d.block_size;
    v.f_frsize = d.block_size;
    v.f_blocks = d.total_blocks;
    v.f_bfree = d.free_blocks;
    v.f_bavail = d.avail_blocks;
    v.f_files = d.total_files;
    v.f_ffree = d.free_files;
    v.f_favail = d.free_files;
    v.f_namemax = 255;
    fuse_reply_statfs(r, &v);
  }

  static void op_getxattr(fuse_req_t r, fuse_ino_t ino, const char* name, std::size_t size) {
    Impl* s = of(r);
    // A FAT drive keeps no other extended attributes: nothing to decide.
    if (std::strcmp(name, kDosAttribName) != 0) return void(fuse_reply_err(r, ENODATA));
    Path p;
    if (int e = s->node_path(ino, p)) return void(fuse_reply_err(r, e));
    AttribBlock b;
    if (int e = s->attrib(r, p, GET_ATTRIBUTES, b)) return void(fuse_reply_err(r, errno_from_ifs_error(e)));
    const std::string text = format_dos_attrib(b.info.attributes);
    // A size of 0 asks how much room the value needs, and the program then asks again with a
    // buffer. The value goes out without a zero byte, so its length is exactly the text's size.
    if (size == 0) return void(fuse_reply_xattr(r, text.size()));
    if (size < text.size()) return void(fuse_reply_err(r, ERANGE));
    fuse_reply_buf(r, text.data(), text.size());
  }

  static void op_setxattr(fuse_req_t r, fuse_ino_t ino, const char* name, const char* value,
                          std::size_t size, int) {
    Impl* s = of(r);
    if (std::strcmp(name, kDosAttribName) != 0) return void(fuse_reply_err(r, ENOTSUP));
    // A program sets the attribute byte of DOS.
    const std::optional<std::uint32_t> v = parse_dos_attrib(std::string_view(value, size));
    if (!v || *v > 0xFF) return void(fuse_reply_err(r, EINVAL));
    Path p;
    if (int e = s->node_path(ino, p)) return void(fuse_reply_err(r, e));
    AttribBlock b;
    int e = s->attrib(r, p, SET_ATTRIBUTES, b, *v);
    fuse_reply_err(r, errno_from_ifs_error(e));
  }

  static void op_listxattr(fuse_req_t r, fuse_ino_t, std::size_t size) {
    // The format of the list is names that each end in a zero byte, and sizeof counts that byte,
    // so the array can be sent as it stands.
    if (size == 0) return void(fuse_reply_xattr(r, sizeof kDosAttribName));
    if (size < sizeof kDosAttribName) return void(fuse_reply_err(r, ERANGE));
    fuse_reply_buf(r, kDosAttribName, sizeof kDosAttribName);
  }

  static void op_removexattr(fuse_req_t r, fuse_ino_t, const char*) { fuse_reply_err(r, ENOTSUP); }

  static void op_mknod(fuse_req_t r, fuse_ino_t, const char*, mode_t, dev_t) {
    fuse_reply_err(r, EPERM);  // only files and folders
  }
  static void op_symlink(fuse_req_t r, const char*, fuse_ino_t, const char*) { fuse_reply_err(r, EPERM); }
  static void op_link(fuse_req_t r, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(r, EPERM); }

  static void op_init(void*, fuse_conn_info* conn) {
    // No cache that could answer a call without the hook.
    conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO |
                    FUSE_CAP_EXPORT_SUPPORT | FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_MOVE |
                    FUSE_CAP_SPLICE_WRITE | FUSE_CAP_CACHE_SYMLINKS | FUSE_CAP_IOCTL_DIR |
                    FUSE_CAP_AUTO_INVAL_DATA | FUSE_CAP_POSIX_ACL);
    // Each of these is asked for only when the kernel offers it, as libfuse refuses to start a
    // session that wants something the kernel lacks. Without the two lock capabilities the kernel
    // would settle locks by itself and the drive would not hear of them.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    if (conn->capable & FUSE_CAP_POSIX_LOCKS) conn->want |= FUSE_CAP_POSIX_LOCKS;
    if (conn->capable & FUSE_CAP_FLOCK_LOCKS) conn->want |= FUSE_CAP_FLOCK_LOCKS;
  }

  static const fuse_lowlevel_ops& operations() {
  // Built once, at the first call, and then constant. An operation left out of the table is
  // answered by libfuse itself, mostly with ENOSYS, so a new handler takes effect only when it is
  // entered here.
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

namespace {

// The path with every link and ".." resolved; when it cannot be, the reason goes to error and the
// errno value to e.
std::string resolved(const std::string& path, const char* what, std::string& error, int& e) {
  // With a null second argument realpath allocates the result, which is copied and freed below.
  // Callers have to test e, which is left untouched on success and so must start at 0.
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

// Compares whole path components: /srv/ab is not inside /srv/a, because the character after the
// prefix is "b" and not a slash. The root needs its own case, as its slash is already part of the
// prefix. Both paths must be resolved beforehand.
bool inside(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            (folder == "/" || path[folder.size()] == '/'));
}

}  // namespace

FuseFront::FuseFront() : impl_(std::make_unique<Impl>()) {}

// The session goes before the volume, because its handlers use the volume. After run the mounted
// flag is false, so the mount is not taken down a second time.
FuseFront::~FuseFront() {
  if (impl_->se != nullptr) {
    if (impl_->mounted) fuse_session_unmount(impl_->se);
    fuse_session_destroy(impl_->se);
  }
  if (impl_->volume) impl_->volume->unmount();
}

// Valid only once start has created the volume; before that there is no object behind the pointer.
Volume& FuseFront::volume() { return *impl_->volume; }

// Answers 0 or an errno, with the reason in error. A failure after the volume was mounted leaves
// that volume for the destructor to unmount.
int FuseFront::start(const FrontOptions& options, std::string& error) {
  Impl& s = *impl_;
  s.opt = options;
  char letter = options.drive_letter;
  letter = text::upper_latin(letter);
  if (letter < 'A' || letter > 'Z') {
    error = "the drive letter must be one of A to Z";
    return EINVAL;
  }
  s.drive = letter - 'A' + 1;

  int unresolved = 0;
  const std::string backing = resolved(options.backing, "backing folder", error, unresolved);
  if (unresolved != 0) return unresolved;
  const std::string mount = resolved(options.mountpoint, "mount point", error, unresolved);
  if (unresolved != 0) return unresolved;
  struct stat st;
  if (stat(backing.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "backing folder " + backing + " is not a folder";
    return ENOTDIR;
  }
  struct stat mst;
  if (stat(mount.c_str(), &mst) != 0 || !S_ISDIR(mst.st_mode)) {
    error = "mount point " + mount + " is not a folder";
    return ENOTDIR;
  }
  // Any right for group or others is refused: 0700 passes and 0750 does not. With such a right,
  // other users' programs could reach the files in the folder directly, past the mount and its
  // hook chain.
  if ((st.st_mode & 077) != 0) {
    error = "backing folder " + backing + " must be reachable by its owner only (chmod 700)";
    return EPERM;
  }
  // A backing folder below the mount point would send the drive's own file accesses back into the
  // session serving them. The test needs the resolved paths, since a link could otherwise hide the
  // nesting.
  if (inside(backing, mount) || inside(mount, backing)) {
    error = "the backing folder and the mount point must not lie inside each other";
    return EINVAL;
  }

  std::unique_ptr<BackingFs> fs;
  if (int e = BackingFs::create(backing, fs)) {
    error = "backing folder " + backing + ": cannot be opened (error " + std::to_string(e) + ")";
    return errno_from_ifs_error(e);
  }
  s.volume = std::make_unique<Volume>(std::move(fs), s.drive);
  if (!s.volume->mount()) {
    error = "drive " + std::string(1, letter) + ": cannot be served";
    return EBUSY;
  }

  std::string o = "fsname=" + std::string(1, letter) + ":,subtype=acsifs";
  if (options.allow_other) o += ",allow_other";
  std::vector<std::string> argv_s = {"acsifs", "-o", o};
  if (options.debug) argv_s.push_back("-d");
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_s, which therefore must not change from here
  // until the session has been created.
  for (auto& a : argv_s) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  s.se = fuse_session_new(&args, &Impl::operations(), sizeof(fuse_lowlevel_ops), &s);
  fuse_opt_free_args(&args);
  if (s.se == nullptr) {
    error = "cannot start the FUSE session";
    return EIO;
  }
  if (fuse_session_mount(s.se, mount.c_str()) != 0) {
    error = "cannot mount " + mount + " (is /dev/fuse there, and may this user mount?)";
    fuse_session_destroy(s.se);
    s.se = nullptr;
    return EIO;
  }
  // Stored in resolved form because fuse_daemonize changes the working directory to the root,
  // after which a relative mount point would no longer lead to the mount for stop.
  s.opt.mountpoint = mount;
  s.opt.backing = backing;
  s.mounted = true;
  return 0;
}

// Needs a session, so it answers false before start. The flag remembers whether run has handlers
// to remove.
bool FuseFront::handle_signals() {
  impl_->signals = impl_->se != nullptr && fuse_set_signal_handlers(impl_->se) == 0;
  return impl_->signals;
}

// In the background case this forks, and only the calling thread goes on in the child, so it
// belongs after start and before run or any other thread is started.
int FuseFront::daemonize(bool foreground) { return fuse_daemonize(foreground ? 1 : 0); }

int FuseFront::run() {
  Impl& s = *impl_;
  if (s.se == nullptr) return EINVAL;
  fuse_loop_config* cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(cfg, s.opt.max_threads);
  fuse_loop_cfg_set_idle_threads(cfg, 4);
  // Each worker gets a device descriptor of its own where the kernel allows it, instead of all of
  // them reading from one.
  fuse_loop_cfg_set_clone_fd(cfg, 1);
  // Blocks until the session is told to exit or the mount is gone. The handles left over may be
  // closed only after it returns, since until then a worker could still be releasing one.
  int r = fuse_session_loop_mt(s.se, cfg);
  fuse_loop_cfg_destroy(cfg);
  // The workers have ended: what the kernel never released is closed now.
  s.close_handles_left();
  if (s.signals) fuse_remove_signal_handlers(s.se);
  s.signals = false;
  // After stop() the mount is detached already; this closes the session's descriptor.
  if (s.mounted) fuse_session_unmount(s.se);
  // Keeps the destructor from unmounting again; the session itself stays until the destructor
  // destroys it.
  s.mounted = false;
  return r < 0 ? -r : 0;
}

void FuseFront::stop() {
  Impl& s = *impl_;
  // Without a session, or on a second call, there is nothing to do. The session is marked as ended
  // before the mount is detached, so that the workers woken by the detach find the mark and leave
  // their loop.
  if (s.se == nullptr || s.stopping.exchange(true)) return;
  fuse_session_exit(s.se);
  // Detaching the mount ends the connection, which wakes the workers blocked on it.
  umount2(s.opt.mountpoint.c_str(), MNT_DETACH);
}

}  // namespace acs::ifs
