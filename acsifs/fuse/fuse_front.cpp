// The session of the drive's front end and its loop: the mount, the workers, the handles left
// when the loop ends, and the calls that every operation makes through the hook chain.
#include "acsifs/fuse/fuse_front.h"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>

#include "acsifs/fuse/front_state.h"
#include "acsifs/fuse/startup_checks.h"
#include "common/path_text.h"
#include "platform/text/text.h"

namespace acs::ifs {

static_assert(FUSE_ROOT_ID == kRootNode, "the node table's root is the kernel's");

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

int check_folder_room(const Path& p) {
  Path listing = p;
  listing.push_back("*.*");
  return check_path_room(listing);
}

int Call::set_path(const Path& p, bool second) {
  // The names in UTF-16 as spelled and upper-cased, in texts the thread keeps from call to call.
  thread_local std::vector<std::u16string> kept, upper;
  kept.resize(p.size());
  upper.resize(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (!text::utf8_to_utf16(p[i], &kept[i])) return EILSEQ;
    upper[i] = kept[i];
    text::upper_latin_in_place(upper[i]);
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

void FuseFront::Impl::close_handles_left() {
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

void FuseFront::Impl::end_waits() {
  waits_end = true;
  std::unique_lock g(waits_mu);
  waits_cv.wait(g, [this] { return waits == 0; });
}

// The process behind a request. Ask before replying: a reply frees the request.
Caller FuseFront::Impl::caller(fuse_req_t r) {
  Caller who;
  const fuse_ctx* ctx = fuse_req_ctx(r);
  processes.identify(ctx != nullptr ? ctx->pid : 0, who.who, who.name, sizeof who.name);
  return who;
}

// Runs one call through the hook chain as the process.
IfsError FuseFront::Impl::call(const Caller& who, int fn, Call& c) {
  vxd::ActingFor scope(who.who, who.name);
  return call_acting(who, fn, c);
}

// The same on a thread that acts for the process already (a listing's run of FINDNEXTs).
IfsError FuseFront::Impl::call_acting(const Caller& who, int fn, Call& c) {
  c.ir().ir_pid = who.who.pid;
  return ifs_error(call_drive(drive, fn, IFSFH_RES_LOCAL, BCS_WANSI, &c.req));
}

// A call on an open handle.
IfsError FuseFront::Impl::handle_call(const Caller& who, int fn, std::uint16_t sfn, Call& c) {
  if (!volume->handles().prepare(sfn, &c.req)) return err::invalid_handle;
  return call(who, fn, c);
}

IfsError FuseFront::Impl::handle_call_acting(const Caller& who, int fn, std::uint16_t sfn, Call& c) {
  if (!volume->handles().prepare(sfn, &c.req)) return err::invalid_handle;
  return call_acting(who, fn, c);
}

// The node's path, checked for the drive's rules; 0 or an errno.
int FuseFront::Impl::node_path(NodeId ino, Path& p) {
  if (!nodes.path(ino, p)) return ENOENT;
  return check_path_room(p);
}

int FuseFront::Impl::child_path(NodeId parent, const char* name, Path& p) {
  if (int e = check_name(name)) return e;
  if (!nodes.path(parent, p)) return ENOENT;
  p.push_back(name);
  return check_path_room(p);
}

// FILEATTRIB on a path: the entry as it is after the call.
Answer<FileInfo> FuseFront::Impl::attributes(const Caller& who, const Path& p, std::uint8_t sub,
                                             AttribBlock block, std::uint32_t attr) {
  Call c;
  if (int e = c.set_path(p)) return fail(e);
  c.ir().ir_flags = sub;
  c.ir().ir_attr = attr;
  c.ir().ir_data = &block;
  if (IfsError e = call(who, IFSFN_FILEATTRIB, c); failed(e)) return fail(e);
  return block.info;
}

// A call with a path and a sub-kind (DELETE, DIR). It names no handle, so no handle's number.
Status FuseFront::Impl::named(const Caller& who, int fn, std::uint8_t sub, const Path& p,
                              const CallExtras& extras) {
  Call c;
  if (int e = c.set_path(p)) return fail(e);
  c.ir().ir_flags = sub;
  c.ir().ir_sfn = kNoSfn;
  c.extras() = extras;
  return status_of(call(who, fn, c));
}

// An OPEN through the chain: the new handle's system file number.
Answer<std::uint16_t> FuseFront::Impl::open_call(const Caller& who, const Path& p, int flags,
                                                 std::uint16_t action, std::uint32_t attr,
                                                 std::uint64_t* size, std::uint64_t* number) {
  Call c;
  if (int e = c.set_path(p)) return fail(e);
  int acc = flags & O_ACCMODE;
  c.ir().ir_flags = static_cast<std::uint8_t>((acc == O_WRONLY ? ACCESS_WRITEONLY
                                               : acc == O_RDWR ? ACCESS_READWRITE
                                                               : ACCESS_READONLY) |
                                              SHARE_DENYNONE);
  c.ir().ir_options = action;
  c.ir().ir_attr = attr;
  c.extras().append = (flags & O_APPEND) != 0;
  c.extras().number = number;
  c.ir().ir_sfn = kNoSfn;
  if (IfsError e = call(who, IFSFN_OPEN, c); failed(e)) return fail(e);
  if (size != nullptr) *size = c.ir().ir_size;
  return c.ir().ir_sfn;
}

// The final close of a handle: the number is freed after the call has come back up the chain,
// and a handle the file system never saw closed is freed all the same.
IfsError FuseFront::Impl::final_close(const Caller& who, std::uint16_t sfn, int fn) {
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

void FuseFront::Impl::op_init(void*, fuse_conn_info* conn) {
  // No cache that could answer a call without the hook.
  conn->want &=
      ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO |
        FUSE_CAP_EXPORT_SUPPORT | FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_SPLICE_WRITE |
        FUSE_CAP_CACHE_SYMLINKS | FUSE_CAP_IOCTL_DIR | FUSE_CAP_AUTO_INVAL_DATA | FUSE_CAP_POSIX_ACL);
  // A read's answer goes from the backing file to the kernel by splice (reply_read). Requests are
  // still read into memory: every one of them is decided from its fields, and a write's bytes
  // are handed to the chain in a buffer.
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  if (conn->capable & FUSE_CAP_POSIX_LOCKS) conn->want |= FUSE_CAP_POSIX_LOCKS;
  if (conn->capable & FUSE_CAP_FLOCK_LOCKS) conn->want |= FUSE_CAP_FLOCK_LOCKS;
}

const fuse_lowlevel_ops& FuseFront::Impl::operations() {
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

std::size_t FuseFront::nodes_known() { return impl_->nodes.size(); }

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
  // Every worker made is kept: one allowed to end when idle is made again at the next burst, each
  // time under libfuse's worker lock with an open of /dev/fuse and a clone ioctl of its own.
  fuse_loop_cfg_set_idle_threads(cfg, s.opt.max_threads);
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
