// The front end's attributes: names resolved, status, attribute and time changes, truncation,
// access checks, the DOS attributes as an extended attribute, and the drive's space.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include <fcntl.h>

#include "acsifs/backing/dos_attrib.h"
#include "acsifs/device/guard_view.h"
#include "acsifs/fuse/front_state.h"
#include "platform/text/text.h"

namespace acs::ifs {

namespace {

struct stat stat_of(const FileInfo& i, uid_t uid, gid_t gid) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  // The backing file's own number: the kernel forgets nodes and makes new ones, a file keeps it.
  st.st_ino = i.number;
  // The read-only bit takes the write bits away, a folder's too; a file is never executable. The
  // links are the backing file system's: none for an open file whose name is gone, a folder's
  // two and one for each folder below it.
  const bool ro = (i.attributes & dosattr::read_only) != 0;
  st.st_mode = i.is_dir() ? (S_IFDIR | (ro ? 0555 : 0777)) : (S_IFREG | (ro ? 0444 : 0666));
  st.st_nlink = i.links;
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

}  // namespace

// An entry as the kernel gets it from a lookup: only the kind, no timeouts (and, for a file held
// open, the size that file has, so that the kernel does not take it for an empty one).
fuse_entry_param entry_param(NodeId ino, const Kind& kind, std::uint64_t size) {
  fuse_entry_param e{};
  e.ino = ino;
  e.generation = 1;
  // The kernel's inode takes the file number of the answer, as it does from every status.
  e.attr.st_ino = kind.number;
  // Only the kind: sizes, times and attributes come from a decided FILEATTRIB call.
  e.attr.st_mode = kind.is_dir ? S_IFDIR : S_IFREG;
  e.attr.st_nlink = 1;
  e.attr.st_size = static_cast<off_t>(size);
  e.attr_timeout = 0;
  e.entry_timeout = 0;
  return e;
}

// A truncation: a WRITE of length 0 at the new end, on the handle; the file as it is after it.
Answer<FileInfo> FuseFront::Impl::truncate(const Caller& who, std::uint16_t sfn, off_t size) {
  FileInfo info;
  Call c;
  c.ir().ir_length = 0;
  c.ir().ir_pos = size;
  c.extras().truncated = &info;
  if (IfsError e = handle_call(who, IFSFN_WRITE, sfn, c); failed(e)) return fail(e);
  return info;
}

// A name resolved for a caller that the guard would refuse on its path tells that caller
// nothing: it is refused whether the entry exists or not, and the kernel learns nothing of the
// entry from the refusal. No call goes through the chain for it, so the activity log is as it was.
Answer<Kind> FuseFront::Impl::lookup(fuse_req_t r, NodeId parent, const char* name) {
  Path p;
  if (int e = child_path(parent, name, p)) return fail(e);
  if (!may_resolve(r, p)) return fail(EACCES);
  Kind k;
  if (IfsError e = volume->fs().entry_kind(p, k.is_dir, &k.size, &k.number); failed(e))
    return fail(e);
  return k;
}

// Whether the caller may resolve the entry: a folder on the way to a granted one, a path the
// guard lets through, or the guard's own program while its process holds the driver's handle.
// The caller is named only when the path alone does not decide.
bool FuseFront::Impl::may_resolve(fuse_req_t r, const Path& p) {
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
Answer<struct stat> FuseFront::Impl::getattr(fuse_req_t r, NodeId ino, const fuse_file_info* fi) {
  Path p;
  const bool linked = nodes.path(ino, p);
  if (linked && fi == nullptr) {
    if (int e = check_path_room(p)) return fail(e);
    Answer<FileInfo> i = attributes(caller(r), p, GET_ATTRIBUTES);
    if (!i) return i.failure();
    return stat_of(*i, opt.uid, opt.gid);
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
  return stat_of(*i, opt.uid, opt.gid);
}

Answer<struct stat> FuseFront::Impl::setattr(fuse_req_t r, NodeId ino, const struct stat& attr, int to_set,
                                             fuse_file_info* fi) {
  Path p;
  // A truncation of an open file needs only its handle (the file may have lost its name).
  constexpr int kByHandle = FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_CTIME;
  const int path_error = node_path(ino, p);
  if (path_error != 0 && (fi == nullptr || (to_set & ~kByHandle) != 0 || (to_set & FUSE_SET_ATTR_SIZE) == 0))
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
  return stat_of(*info, opt.uid, opt.gid);
}

// A truncation by path: an OPEN for writing, the WRITE of length 0 and the final CLOSE.
Answer<FileInfo> FuseFront::Impl::truncate_path(const Caller& who, const Path& p, off_t size) {
  Answer<std::uint16_t> sfn = open_call(who, p, O_WRONLY, ACTION_OPENEXISTING, 0);
  if (!sfn) return sfn.failure();
  Answer<FileInfo> t = truncate(who, *sfn, size);
  final_close(who, *sfn, IFSFN_CLOSE);
  return t;
}

Status FuseFront::Impl::access(fuse_req_t r, NodeId ino, int mask) {
  Path p;
  if (int e = node_path(ino, p)) return fail(e);
  Answer<FileInfo> i = attributes(caller(r), p, GET_ATTRIBUTES);
  if (!i) return i.failure();
  bool dir = i->is_dir();
  if ((mask & W_OK) && !dir && (i->attributes & dosattr::read_only)) return fail(EACCES);
  if ((mask & X_OK) && !dir) return fail(EACCES);
  return Done{};
}

Answer<struct statvfs> FuseFront::Impl::statfs(fuse_req_t r) {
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
Answer<std::string> FuseFront::Impl::getxattr(fuse_req_t r, NodeId ino, const char* name) {
  if (std::strcmp(name, kDosAttribName) != 0) return fail(ENODATA);
  Path p;
  if (int e = node_path(ino, p)) return fail(e);
  Answer<FileInfo> i = attributes(caller(r), p, GET_ATTRIBUTES);
  if (!i) return i.failure();
  return format_dos_attrib(i->attributes);
}

Status FuseFront::Impl::setxattr(fuse_req_t r, NodeId ino, const char* name, const char* value,
                                 std::size_t size) {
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

void FuseFront::Impl::op_lookup(fuse_req_t r, fuse_ino_t parent, const char* name) {
  Impl* s = of(r);
  s->reply_entry(r, parent, name, s->lookup(r, parent, name), true);
}

// A lookup's answer: the node gets its lookup only when the kernel took the reply. The kernel
// takes the size of an entry's answer as the file's, and cuts its pages (a private map too) to
// it: a file is answered with the size it has, so that no lookup, however late its answer
// comes, makes a file look empty to its holders (who would then get 0 bytes from sendfile or
// splice, and lose their map).
void FuseFront::Impl::reply_entry(fuse_req_t r, NodeId parent, const std::string& name,
                                  const Answer<Kind>& kind, bool lookup) {
  if (!kind) {
    fuse_reply_err(r, kind.error());
    return;
  }
  const NodeId ino = nodes.add_lookup(parent, name);
  const std::uint64_t size = lookup && !(*kind).is_dir ? (*kind).size : 0;
  fuse_entry_param e = entry_param(ino, *kind, size);
  if (fuse_reply_entry(r, &e) != 0) nodes.forget(e.ino, 1);
}

// The kernel forgot lookups of a node; a node whose pages were remembered is asked after (its
// attributes only, which are never cached anyway), so that one the kernel dropped is let go.
void FuseFront::Impl::forget(NodeId ino, std::uint64_t n) {
  nodes.forget(ino, n);
  pages.forgotten(ino, [this](NodeId node) { return fuse_lowlevel_notify_inval_inode(se, node, -1, 0); });
}

void FuseFront::Impl::op_forget(fuse_req_t r, fuse_ino_t ino, std::uint64_t n) {
  of(r)->forget(ino, n);
  fuse_reply_none(r);
}

void FuseFront::Impl::op_forget_multi(fuse_req_t r, std::size_t count, fuse_forget_data* list) {
  for (std::size_t i = 0; i < count; ++i) of(r)->forget(list[i].ino, list[i].nlookup);
  fuse_reply_none(r);
}

void FuseFront::Impl::op_getattr(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) {
  reply_attr(r, of(r)->getattr(r, ino, fi));
}

void FuseFront::Impl::op_setattr(fuse_req_t r, fuse_ino_t ino, struct stat* attr, int to_set,
                                 fuse_file_info* fi) {
  reply_attr(r, of(r)->setattr(r, ino, *attr, to_set, fi));
}

void FuseFront::Impl::op_access(fuse_req_t r, fuse_ino_t ino, int mask) {
  reply(r, of(r)->access(r, ino, mask));
}

void FuseFront::Impl::op_statfs(fuse_req_t r, fuse_ino_t) { reply_statfs(r, of(r)->statfs(r)); }

void FuseFront::Impl::op_getxattr(fuse_req_t r, fuse_ino_t ino, const char* name, std::size_t size) {
  reply_xattr(r, size, of(r)->getxattr(r, ino, name));
}

void FuseFront::Impl::op_setxattr(fuse_req_t r, fuse_ino_t ino, const char* name, const char* value,
                                  std::size_t size, int) {
  reply(r, of(r)->setxattr(r, ino, name, value, size));
}

void FuseFront::Impl::op_listxattr(fuse_req_t r, fuse_ino_t, std::size_t size) {
  reply_xattr(r, size, std::string(kDosAttribName, sizeof kDosAttribName));
}

void FuseFront::Impl::op_removexattr(fuse_req_t r, fuse_ino_t, const char*) { reply(r, fail(ENOTSUP)); }

}  // namespace acs::ifs
