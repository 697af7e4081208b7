// The open handles of the file system beneath drive A:: their share modes, which hold a file (and the
// folders above it) against others, and the byte-range locks among them.
#include <cerrno>
#include <chrono>

#include <sys/stat.h>
#include <unistd.h>

#include "acsifs/backing/backing_state.h"

namespace acs::ifs {

namespace {

// Bits outside share_mask are cut off first, so a share word that carries other flags is judged by
// its mode alone.
bool denies_read(std::uint32_t s) {
  s &= share_mask;
  return s == share_deny_read || s == share_deny_read_write;
}
bool denies_write(std::uint32_t s) {
  s &= share_mask;
  return s == share_deny_write || s == share_deny_read_write;
}

// The path the kernel has of a descriptor now.
bool fd_path(int fd, std::string& out) {
  char buf[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  // readlink ends the text with no zero and cuts a longer path without telling, so a result that
  // fills the whole buffer counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;
  out.assign(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// Do an existing handle (access a, share s) and a new one (access b, share t) get along?
bool compatible(int a, std::uint32_t s, int b, std::uint32_t t) {
  // The check runs both ways. With a reader in place that denies writing, a new read-write open
  // fails at the second test; a new open that denies reading fails at the third because that
  // reader is there.
  if (denies_read(s) && reads(b)) return false;
  if (denies_write(s) && writes(b)) return false;
  if (denies_read(t) && reads(a)) return false;
  if (denies_write(t) && writes(a)) return false;
  return true;
}

// Goes through the handles of every open file, as the table is keyed by file and knows no folders.
bool BackingFs::Impl::held_below(const Where& w, const Path& p, const ProcessKey& by) {
  std::string folder;
  bool folder_known = false;
  // The closing separator keeps folder DATA from matching a file below DATA2.
  const std::string key = folded_key(p) + '\\';
  for (auto& [file, state] : files) {
    for (const OpenFile* h : state.handles) {
      const std::uint32_t s = h->share & share_mask;
      if (s == share_deny_none || s == 0) continue;
      // Without the pid test, a caller that names no process would equal the handles opened with
      // the zero key and pass over them.
      if (by.pid != 0 && h->opener == by) continue;
      // The folder's own path is read once, when the first handle that denies something turns up.
      // If it cannot be read, folder stays empty and the handles are compared by their opening
      // paths.
      if (!folder_known) {
        folder_known = true;
        if (fd_path(w.dir.get(), folder)) folder += "/" + w.name + "/";
      }
      std::string at;
      if (!folder.empty() && h->fd.get() >= 0 && fd_path(h->fd.get(), at)) {
        if (at.compare(0, folder.size(), folder) == 0) return true;
      } else if (folded_key(h->path).compare(0, key.size(), key) == 0) {
        return true;
      }
    }
  }
  return false;
}

// Works by file key, so a file is found held whatever path it was opened by.
bool BackingFs::Impl::held(const FileKey& k) {
  auto it = files.find(k);
  if (it == files.end()) return false;
  for (auto* h : it->second.handles)
    if ((h->share & share_mask) != share_deny_none && (h->share & share_mask) != 0) return true;
  return false;
}

// The new mode is tested against the other handles of the file and stored only when they all
// agree, so a refusal leaves the old one. The handle itself is skipped: a reader that asks to deny
// reading would conflict with itself.
IfsError BackingFs::set_share(OpenFile& f, std::uint32_t share) {
  if (!valid_share(share)) return err::invalid_parameter;
  std::lock_guard g(impl_->files_mu);
  auto it = impl_->files.find(f.key);
  if (it == impl_->files.end()) return err::invalid_handle;
  for (auto* h : it->second.handles) {
    if (h == &f) continue;
    if (!compatible(h->access, h->share, f.access, share)) return err::sharing_violation;
  }
  f.share = share;
  return err::ok;
}

IfsError BackingFs::close(OpenFile& f, bool final, std::uint64_t lock_owner) {
  {
    std::lock_guard g(impl_->files_mu);
    auto it = impl_->files.find(f.key);
    if (it != impl_->files.end()) {
      auto& st = it->second;
      if (final)
        st.locks.drop_handle(&f);
      else
        st.locks.drop_owner(&f, lock_owner);
      if (final) std::erase(st.handles, &f);
      // The entry must outlive its last lock as well as its last handle, because the lock table
      // lives in it.
      if (st.handles.empty() && st.locks.empty()) impl_->files.erase(it);
    }
  }
  impl_->locks_cv.notify_all();
  // The descriptor is closed after the handle has left the table: held_below reads the descriptors
  // of listed handles and could otherwise meet a number already closed or given to another file.
  if (final) f.fd.reset();
  return err::ok;
}

FileInfo BackingFs::handle_info(OpenFile& f, IfsError& error) {
  struct stat st;
  error = err::ok;
  // Asks the descriptor, not the path, so the answer holds for a file renamed or removed since it
  // was opened.
  if (fstat(f.fd.get(), &st) != 0) {
    error = last_error();
    return {};
  }
  return impl_->info_of(st, impl_->attrs.of_handle(f.fd.get(), f.path));
}

const Path& BackingFs::handle_path(const OpenFile& f) const { return f.path; }

IfsError BackingFs::lock(OpenFile& f, std::uint64_t owner, std::uint64_t pos, std::uint64_t len, bool shared,
                         bool wait, const std::function<bool()>& cancelled) {
  const std::uint64_t end = range_end(pos, len);
  std::unique_lock g(impl_->files_mu);
  for (;;) {
    // Looked up anew on each turn: the wait lets go of files_mu, and the entry may be erased
    // meanwhile.
    auto it = impl_->files.find(f.key);
    if (it == impl_->files.end()) return err::invalid_handle;
    LockTable& locks = it->second.locks;
    if (locks.conflict(&f, owner, pos, end, shared) == nullptr) {
      locks.lock(&f, owner, pos, end, shared);
      g.unlock();
      impl_->locks_cv.notify_all();  // a lock made shared lets shared waiters in
      return err::ok;
    }
    // cancelled runs with files_mu held, so it must not call back into an operation that takes
    // that mutex.
    if (!wait || (cancelled && cancelled())) return err::lock_violation;
    // Nothing signals locks_cv when a caller cancels, so the wait ends at least every 50 ms to ask
    // again.
    impl_->locks_cv.wait_for(g, std::chrono::milliseconds(50));
  }
}

IfsError BackingFs::unlock(OpenFile& f, std::uint64_t owner, std::uint64_t pos, std::uint64_t len) {
  {
    std::lock_guard g(impl_->files_mu);
    auto it = impl_->files.find(f.key);
    if (it == impl_->files.end()) return err::invalid_handle;
    it->second.locks.unlock(&f, owner, pos, range_end(pos, len));
  }
  impl_->locks_cv.notify_all();
  return err::ok;
}

bool BackingFs::test_lock(OpenFile& f, std::uint64_t owner, std::uint64_t& pos, std::uint64_t& len,
                          bool& shared, bool want_shared) {
  std::lock_guard g(impl_->files_mu);
  auto it = impl_->files.find(f.key);
  if (it == impl_->files.end()) return false;
  const LockTable::Lock* l = it->second.locks.conflict(&f, owner, pos, range_end(pos, len), want_shared);
  if (l == nullptr) return false;
  // pos and len bring in the range asked about and take out the one found; without a conflict they
  // stay as they were. A lock from 100 to 150 answers pos 100, len 50.
  pos = l->start;
  len = l->end == kToTheEnd ? 0 : l->end - l->start;
  shared = l->shared;
  return true;
}

}  // namespace acs::ifs
