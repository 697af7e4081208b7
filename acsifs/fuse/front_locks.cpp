// The front end's locks: fcntl's byte-range locks and flock's whole-file locks, decided in the
// chain as FILELOCKS; a lock that waits does so on a thread of its own.
#include <cerrno>
#include <functional>

#include <fcntl.h>
#include <sys/file.h>

#include "acsifs/fuse/front_state.h"

namespace acs::ifs {

IfsError FuseFront::Impl::lock_call(fuse_req_t r, const FrontFile& f, std::uint64_t owner, bool unlock,
                                    bool shared, bool wait, std::uint64_t start, std::uint64_t len) {
  Call c;
  c.ir().ir_flags = unlock ? UNLOCK_REGION : LOCK_REGION;
  c.ir().ir_pos = static_cast<std::int64_t>(start);
  c.ir().ir_aux2 = len;
  c.extras().lock_owner = owner;
  c.ir().ir_options = static_cast<std::uint16_t>((shared ? kLockShared : 0) | (wait ? kLockWait : 0));
  std::function<bool()> cancelled = [this, r] { return waits_end || fuse_req_interrupted(r) != 0; };
  c.extras().cancelled = &cancelled;
  // An unlock comes with every close of a descriptor of a locked file, also the close-on-exec
  // ones in the middle of an exec (see flush): it acts for the opener, and it only gives up
  // what the lock owner holds.
  return handle_call(unlock ? f.opener : acting_for(r, f.opener), IFSFN_FILELOCKS, f.sfn, c);
}

Status FuseFront::Impl::setlk(fuse_req_t r, const FrontFile& f, std::uint64_t lock_owner,
                              const struct flock& lk, bool sleep) {
  if (lk.l_start < 0 || lk.l_len < 0) return fail(EINVAL);
  return status_of(lock_call(r, f, lock_owner, lk.l_type == F_UNLCK, lk.l_type == F_RDLCK, sleep,
                             static_cast<std::uint64_t>(lk.l_start), static_cast<std::uint64_t>(lk.l_len)));
}

Answer<struct flock> FuseFront::Impl::getlk(fuse_req_t r, const FrontFile& f, std::uint64_t lock_owner,
                                            const struct flock& lk) {
  Call c;
  c.ir().ir_flags = kHandleTestLock;
  c.ir().ir_pos = lk.l_start;
  c.ir().ir_aux2 = static_cast<std::uint64_t>(lk.l_len);
  c.extras().lock_owner = lock_owner;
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

Status FuseFront::Impl::flock(fuse_req_t r, const FrontFile& f, std::uint64_t lock_owner, int op) {
  // flock locks are the open file's, in an owner space of their own.
  std::uint64_t owner = lock_owner ^ (1ULL << 63);
  int kind = op & (LOCK_SH | LOCK_EX | LOCK_UN);
  IfsError e = lock_call(r, f, owner, kind == LOCK_UN, kind == LOCK_SH, (op & LOCK_NB) == 0, 0, 0);
  if (e == err::lock_violation) return fail(EWOULDBLOCK);
  return status_of(e);
}

void FuseFront::Impl::op_setlk(fuse_req_t r, fuse_ino_t, fuse_file_info* fi, struct flock* lk, int sleep) {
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

void FuseFront::Impl::op_getlk(fuse_req_t r, fuse_ino_t, fuse_file_info* fi, struct flock* lk) {
  reply_lock(r, of(r)->getlk(r, file_of(fi), fi->lock_owner, *lk));
}

void FuseFront::Impl::op_flock(fuse_req_t r, fuse_ino_t, fuse_file_info* fi, int op) {
  if ((op & LOCK_NB) != 0 || (op & LOCK_UN) != 0) {
    reply(r, of(r)->flock(r, file_of(fi), fi->lock_owner, op));
    return;
  }
  Impl* s = of(r);  // a wait, aside as for setlk
  FrontFile* f = &file_of(fi);
  const std::uint64_t owner = fi->lock_owner;
  s->wait_aside([s, r, f, owner, op] { reply(r, s->flock(r, *f, owner, op)); });
}

}  // namespace acs::ifs
