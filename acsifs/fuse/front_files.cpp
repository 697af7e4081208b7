// The front end's files: opens and creates, reads, writes and copies, each close, syncs and the
// share-mode ioctl, and what the kernel is told of a file it may hold pages of.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "acsifs/fuse/front_state.h"
#include "common/share_ioctl.h"

namespace acs::ifs {

namespace {

// The smallest read answered by splice: libfuse splices a descriptor's bytes only from two pages.
std::size_t splice_from() {
  static const std::size_t n = 2 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return n;
}

}  // namespace

// An opened file for the kernel; the opener is the process it was opened for.
Answer<FrontFile*> FuseFront::Impl::open(fuse_req_t r, NodeId ino, int flags) {
  Path p;
  if (int e = node_path(ino, p)) return fail(e);
  std::uint16_t action = (flags & O_TRUNC) ? ACTION_REPLACEEXISTING : ACTION_OPENEXISTING;
  const Caller who = caller(r);
  std::uint64_t size = 0;
  Answer<std::uint16_t> sfn = open_call(who, p, flags, action, 0, &size);
  if (!sfn) return sfn.failure();
  return new FrontFile{*sfn, who, ino, size, std::move(p)};
}

Answer<FrontFile*> FuseFront::Impl::create(fuse_req_t r, NodeId parent, const char* name, mode_t mode,
                                           int flags) {
  Path p;
  if (int e = child_path(parent, name, p)) return fail(e);
  std::uint16_t action = ACTION_CREATENEW;
  if (!(flags & O_EXCL)) action |= (flags & O_TRUNC) ? ACTION_REPLACEEXISTING : ACTION_OPENEXISTING;
  std::uint32_t attr = (mode & 0222) ? 0 : dosattr::read_only;
  const Caller who = caller(r);
  std::uint64_t size = 0, number = 0;
  Answer<std::uint16_t> sfn = open_call(who, p, flags, action, attr, &size, &number);
  if (!sfn) return sfn.failure();
  return new FrontFile{*sfn, who, 0, size, std::move(p), number};
}

// The bytes of a READ the chain let through. For a read of two pages or more the file system
// beneath reads nothing: it answers the backing file's descriptor, and the reply moves the bytes
// from there to the kernel by splice, so they are never copied into the host (and a read past
// the end carries what the file has). A smaller one is read into a buffer of this worker thread
// that holds until the reply: libfuse would copy it through memory anyway, into a buffer it
// allocates for each reply. The READ is decided and recorded as any other, before any byte
// moves; the handle, and so the descriptor, stays open until its final close, which comes after
// this request's reply. A hook that answers the READ itself fills the buffer at ir_data as
// before; a hook that shortens ir_length shortens the reply.
Answer<ReadBytes> FuseFront::Impl::read(fuse_req_t r, std::size_t size, off_t off, const FrontFile& f) {
  thread_local std::vector<char> buf;
  if (buf.size() < size) buf.resize(size);
  int source = -1;
  Call c;
  c.ir().ir_data = buf.data();
  c.ir().ir_length = static_cast<std::uint32_t>(size);
  c.ir().ir_pos = off;
  if (size >= splice_from()) c.extras().read_source = &source;
  if (IfsError e = handle_call(acting_for(r, f.opener), IFSFN_READ, f.sfn, c); failed(e)) return fail(e);
  ReadBytes bytes;
  bytes.size = std::min<std::size_t>(c.ir().ir_length, size);
  if (source >= 0) {
    bytes.fd = source;
    bytes.pos = off;
  } else {
    bytes.data = buf.data();
  }
  return bytes;
}

Answer<std::size_t> FuseFront::Impl::write(fuse_req_t r, const char* data, std::size_t size, off_t off,
                                           const FrontFile& f) {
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
Answer<std::size_t> FuseFront::Impl::copy_range(fuse_req_t r, const FrontFile& in, off_t off_in,
                                                const FrontFile& out, off_t off_out, std::size_t len,
                                                int flags) {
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
Status FuseFront::Impl::flush(fuse_req_t, const FrontFile& f, std::uint64_t lock_owner) {
  Call c;
  c.ir().ir_flags = CLOSE_HANDLE;
  c.extras().lock_owner = lock_owner;
  return status_of(handle_call(f.opener, IFSFN_CLOSE, f.sfn, c));
}

// The last close: whatever the chain answers, the handle is gone for the kernel. The kernel
// sends it on its own, so it acts for the opener.
Status FuseFront::Impl::release(fuse_req_t, FrontFile* f) {
  pages.closed(f->node, f->sfn);
  final_close(f->opener, f->sfn, IFSFN_CLOSE);
  drop(live_files, f);
  return Done{};
}

Status FuseFront::Impl::fsync(fuse_req_t r, const FrontFile& f, int datasync) {
  Call c;
  c.ir().ir_options = FILE_COMMIT_NOACCESSUPDATE;
  c.extras().data_only = datasync != 0;
  return status_of(handle_call(acting_for(r, f.opener), IFSFN_COMMIT, f.sfn, c));
}

Status FuseFront::Impl::ioctl(fuse_req_t r, const FrontFile* f, unsigned int cmd, unsigned flags,
                              const void* in, std::size_t in_size) {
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

// An open's answer. The reply frees the request; a handle the kernel did not take is closed for
// its opener.
void FuseFront::Impl::reply_open(fuse_req_t r, fuse_file_info* fi, const Answer<FrontFile*>& f) {
  if (!f) {
    fuse_reply_err(r, f.error());
    return;
  }
  keep(live_files, *f);
  fi->fh = reinterpret_cast<std::uint64_t>(*f);
  fi->direct_io = 1;
  fi->keep_cache = 0;
  // Every close of a descriptor is sent to the host, also of one opened only for reading: the
  // kernel keeps no record of the fcntl locks the host holds, so the flush of a close is the only
  // moment a read lock taken through such a descriptor can go, as it must when its owner closes
  // any copy of it (while a dup or a child's inherited copy stays open, no release follows).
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
void FuseFront::Impl::tell_size(const FrontFile& f) {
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

void FuseFront::Impl::op_open(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) {
  Impl* s = of(r);
  s->reply_open(r, fi, s->open(r, ino, fi->flags));
}

void FuseFront::Impl::reply_create(fuse_req_t r, NodeId parent, const char* name, fuse_file_info* fi,
                                   const Answer<FrontFile*>& f) {
  if (!f) {
    fuse_reply_err(r, f.error());
    return;
  }
  // The create was decided, so its answer carries the file's size (an existing file that an
  // O_CREAT without O_EXCL opened may have one).
  fuse_entry_param e = entry_param(nodes.add_lookup(parent, name), Kind{false, 0, (*f)->number}, (*f)->size);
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

void FuseFront::Impl::op_create(fuse_req_t r, fuse_ino_t parent, const char* name, mode_t mode,
                                fuse_file_info* fi) {
  Impl* s = of(r);
  s->reply_create(r, parent, name, fi, s->create(r, parent, name, mode, fi->flags));
}

void FuseFront::Impl::op_read(fuse_req_t r, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
  Impl* s = of(r);
  // A read answered by splice reads the handle's descriptor in its reply: the handle's final
  // close, which closes the descriptor, waits until the reply is out. (The kernel releases a
  // handle only after the reads sent through it were answered; this says so in the host, where
  // the thread sanitizer and any later change can see it.)
  std::shared_lock<std::shared_mutex> reading;
  if (size >= splice_from()) reading = std::shared_lock(s->closing_mu);
  reply_read(r, s->read(r, size, off, file_of(fi)));
}

void FuseFront::Impl::op_write(fuse_req_t r, fuse_ino_t, const char* data, std::size_t size, off_t off,
                               fuse_file_info* fi) {
  reply_written(r, of(r)->write(r, data, size, off, file_of(fi)));
}

void FuseFront::Impl::op_copy_file_range(fuse_req_t r, fuse_ino_t, off_t off_in, fuse_file_info* fi_in,
                                         fuse_ino_t, off_t off_out, fuse_file_info* fi_out, std::size_t len,
                                         int flags) {
  reply_written(r, of(r)->copy_range(r, file_of(fi_in), off_in, file_of(fi_out), off_out, len, flags));
}

void FuseFront::Impl::op_flush(fuse_req_t r, fuse_ino_t, fuse_file_info* fi) {
  reply(r, of(r)->flush(r, file_of(fi), fi->lock_owner));
}

void FuseFront::Impl::op_release(fuse_req_t r, fuse_ino_t, fuse_file_info* fi) {
  reply(r, of(r)->release(r, &file_of(fi)));
}

void FuseFront::Impl::op_fsync(fuse_req_t r, fuse_ino_t, int datasync, fuse_file_info* fi) {
  reply(r, of(r)->fsync(r, file_of(fi), datasync));
}

void FuseFront::Impl::op_ioctl(fuse_req_t r, fuse_ino_t, unsigned int cmd, void*, fuse_file_info* fi,
                               unsigned flags, const void* in, std::size_t in_size, std::size_t) {
  const FrontFile* f = (flags & FUSE_IOCTL_DIR) ? nullptr : &file_of(fi);
  reply_ioctl(r, of(r)->ioctl(r, f, cmd, flags, in, in_size));
}

}  // namespace acs::ifs
