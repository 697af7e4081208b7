#include "acsifs/backing/backing_fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "acsifs/backing/backing_state.h"
#include "acsifs/backing/dos_attrib.h"
#include "platform/text/text.h"

namespace acs::ifs {

using posix::Fd;

std::uint64_t file_number(dev_t backing_device, dev_t device, ino_t inode) {
  const auto n = static_cast<std::uint64_t>(inode);
  if (device == backing_device) return n;
  // A mix of the device's number (splitmix64's finaliser), never 0 in the top 16 bits.
  std::uint64_t d = static_cast<std::uint64_t>(device) + 0x9E3779B97F4A7C15ULL;
  d = (d ^ (d >> 30)) * 0xBF58476D1CE4E5B9ULL;
  d = (d ^ (d >> 27)) * 0x94D049BB133111EBULL;
  d ^= d >> 31;
  std::uint64_t top = d >> 48;
  if (top == 0) top = 1;
  return (n & 0x0000FFFFFFFFFFFFULL) ^ (top << 48);
}

bool valid_entry_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    if (std::strchr("\\/:*?\"<>|", ch) != nullptr) return false;
  }
  return text::fits_cp1251(name);
}

IfsError BackingFs::Impl::open_folder(const Path& p, std::size_t n, FolderPtr& out, bool& stale) {
  stale = false;
  if (n == 0) {
    out = root_folder;
    return err::ok;
  }
  std::vector<std::string> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!valid_entry_name(p[i])) return err::path_not_found;
    keys[i] = (i == 0 ? std::string() : keys[i - 1]) + '\\' + text::upper_latin(p[i]);
  }
  std::uint64_t epoch = 0;
  std::size_t start = n;
  FolderPtr cur;
  for (; start > 0; --start)
    if ((cur = folders->find(keys[start - 1], epoch)) != nullptr) break;
  if (cur == nullptr) cur = root_folder;
  for (std::size_t i = start; i < n; ++i) {
    std::string actual;
    bool gone = false;
    if (IfsError e = names.find(cur->fd.get(), cur->key, p[i], actual, nullptr, nullptr, &gone); failed(e))
      return e;
    if (gone && i == start && start > 0) {
      folders->drop_tree(keys[start - 1]);
      stale = true;
      return err::ok;
    }
    if (actual.empty()) return err::path_not_found;
    int fd = openat(cur->fd.get(), actual.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? err::path_not_found : last_error();
    auto next = std::make_shared<FolderRef>();
    next->fd = Fd(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) return last_error();
    next->key = {st.st_dev, st.st_ino};
    folders->keep(keys[i], next, epoch);
    cur = std::move(next);
  }
  out = std::move(cur);
  return err::ok;
}

IfsError BackingFs::Impl::locate(const Path& p, Where& w) {
  if (attrs.in_memory()) w.kept_key = folded_key(p);
  if (p.empty()) {
    w.is_root = true;
    w.exists = true;
    w.folder = root_folder;
    w.dir = Fd::borrow(root.get());
    if (fstat(root.get(), &w.st) != 0) return last_error();
    w.dir_key = {w.st.st_dev, w.st.st_ino};
    return err::ok;
  }
  // Each try that finds a kept folder removed drops it; the root is never dropped.
  std::string actual;
  bool have = false;
  for (std::size_t tries = 0;; ++tries) {
    bool stale = false;
    FolderPtr folder;
    if (IfsError e = open_folder(p, p.size() - 1, folder, stale); failed(e)) return e;
    if (stale && tries <= p.size()) continue;
    if (stale) return err::path_not_found;
    w.folder = folder;
    w.dir = Fd::borrow(folder->fd.get());
    w.dir_key = folder->key;
    if (!valid_entry_name(p.back())) {
      w.name = p.back();
      return err::ok;  // cannot exist; creating it fails on the name
    }
    bool gone = false;
    if (IfsError e = names.find(w.dir.get(), w.dir_key, p.back(), actual, &w.st, &have, &gone); failed(e))
      return e;
    if (!gone || folder == root_folder) break;
    if (tries > p.size()) return err::path_not_found;
    folders->drop_tree(folded_key(Path(p.begin(), p.end() - 1)));
  }
  if (actual.empty()) {
    w.name = p.back();
    return err::ok;
  }
  w.name = actual;
  if (!have && fstatat(w.dir.get(), actual.c_str(), &w.st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      w.name = p.back();
      return err::ok;
    }
    return last_error();
  }
  // Only plain files and folders belong to a FAT-like drive.
  w.exists = S_ISREG(w.st.st_mode) || S_ISDIR(w.st.st_mode);
  if (!w.exists) w.name = p.back();
  return err::ok;
}

BackingFs::~BackingFs() = default;

IfsError BackingFs::create(const std::string& folder, std::unique_ptr<BackingFs>& out,
                           AttributeStore attributes, std::size_t folder_bound) {
  auto impl = std::make_unique<Impl>();
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  impl->root = Fd(fd);
  struct stat rst;
  if (fstat(fd, &rst) != 0) return last_error();
  impl->root_device = rst.st_dev;
  auto root_folder = std::make_shared<FolderRef>();
  root_folder->fd = Fd::borrow(fd);
  root_folder->key = {rst.st_dev, rst.st_ino};
  impl->root_folder = std::move(root_folder);
  impl->folders = std::make_unique<FolderCache>(folder_bound != 0 ? folder_bound : default_folder_bound());
  char* real = realpath(folder.c_str(), nullptr);
  if (real == nullptr) return last_error();
  impl->root_path = real;
  std::free(real);
  struct statfs sfs;
  if (fstatfs(fd, &sfs) != 0) return last_error();
  impl->attrs.start(fd, impl->root_path, sfs.f_type == MSDOS_SUPER_MAGIC, attributes);
  std::unique_ptr<BackingFs> fs(new BackingFs());
  fs->impl_ = std::move(impl);
  out = std::move(fs);
  return err::ok;
}

bool BackingFs::on_fat() const { return impl_->attrs.on_fat(); }

bool BackingFs::attributes_in_memory() const { return impl_->attrs.in_memory(); }

IfsError BackingFs::get_info(const Path& p, FileInfo& out) {
  Impl::Where w;
  if (IfsError e = impl_->locate(p, w); failed(e)) return e;
  if (!w.exists) return err::file_not_found;
  std::uint8_t a = 0;
  if (IfsError e = impl_->read_attributes(w, a); failed(e)) return e;
  out = impl_->info_of(w.st, a);
  return err::ok;
}

IfsError BackingFs::entry_kind(const Path& p, bool& is_dir, std::uint64_t* size, std::uint64_t* number) {
  Impl::Where w;
  if (IfsError e = impl_->locate(p, w); failed(e)) return e;
  if (!w.exists) return err::file_not_found;
  is_dir = S_ISDIR(w.st.st_mode);
  if (size != nullptr) *size = is_dir ? 0 : static_cast<std::uint64_t>(w.st.st_size);
  if (number != nullptr) *number = impl_->number_of(w.st);
  return err::ok;
}

IfsError BackingFs::set_attributes(const Path& p, std::uint8_t attributes) {
  Impl::Where w;
  if (IfsError e = impl_->locate(p, w); failed(e)) return e;
  if (!w.exists) return err::file_not_found;
  return impl_->write_attributes(w, attributes);
}

IfsError BackingFs::set_times(const Path& p, const timespec* atime, const timespec* mtime) {
  Impl::Where w;
  if (IfsError e = impl_->locate(p, w); failed(e)) return e;
  if (!w.exists) return err::file_not_found;
  timespec ts[2];
  ts[0] = atime != nullptr ? *atime : timespec{0, UTIME_OMIT};
  ts[1] = mtime != nullptr ? *mtime : timespec{0, UTIME_OMIT};
  int r = w.is_root ? futimens(impl_->root.get(), ts)
                    : utimensat(w.dir.get(), w.name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? err::ok : last_error();
}

// A new file for an open that creates it, at `w` (a name that does not exist), with its first
// attributes.
IfsError BackingFs::Impl::create_file(Where& w, int access, std::uint8_t attributes, bool append, Fd& fd) {
  if (w.name.size() > 255) return err::filename_too_long;
  if (!valid_entry_name(w.name)) return err::invalid_name;
  fd = Fd(openat(w.dir.get(), w.name.c_str(),
                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : 0), 0600));
  if (fd.get() < 0) return last_error();
  w.exists = true;
  fstat(fd.get(), &w.st);
  // A file without the attribute counts as archive; anything more must be stored, and a file whose
  // attributes cannot be stored is not kept.
  if (attributes != dosattr::archive || attrs.on_fat() || attrs.in_memory()) {
    if (IfsError e = write_attributes(w, attributes); failed(e)) {
      unlinkat(w.dir.get(), w.name.c_str(), 0);
      return e;
    }
  }
  names.changed(w.dir.get(), w.dir_key, nullptr, &w.name);
  if (!writes(access)) {
    // The handle keeps the access that was asked for.
    Fd ro(openat(w.dir.get(), w.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (ro.get() >= 0) fd = std::move(ro);
  }
  return err::ok;
}

// A handle of a file joins the file's others, unless their share modes and accesses clash.
IfsError BackingFs::Impl::add_handle(OpenFile& f) {
  std::lock_guard g(files_mu);
  auto& state = files[f.key];
  for (auto* h : state.handles) {
    if (!compatible(h->access, h->share, f.access, f.share)) {
      if (state.handles.empty() && state.locks.empty()) files.erase(f.key);
      return err::sharing_violation;
    }
  }
  state.handles.push_back(&f);
  return err::ok;
}

IfsError BackingFs::open(const Path& p, int access, std::uint32_t share, std::uint16_t action,
                         std::uint8_t create_attributes, Opened& out, bool append, ProcessKey opener) {
  if (access != access_read && access != access_write && access != access_read_write)
    return err::invalid_parameter;
  if (!valid_share(share)) return err::invalid_parameter;
  Impl::Where w;
  if (IfsError e = impl_->locate(p, w); failed(e)) return e;
  bool replace = false;
  bool created = false;
  Fd fd;
  std::uint8_t attributes = 0;
  int flags = (writes(access) ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : 0);
  if (w.exists) {
    if (w.is_root || S_ISDIR(w.st.st_mode)) return err::access_denied;
    switch (action & 0x0F) {
      case 0: return err::file_exists;
      case action_open_existing: break;
      case action_replace_existing: replace = true; break;
      default: return err::invalid_parameter;
    }
    if (IfsError e = impl_->read_attributes(w, attributes); failed(e)) return e;
    if ((attributes & dosattr::read_only) && (writes(access) || replace)) return err::access_denied;
    if (replace && !writes(access)) flags = (flags & ~O_ACCMODE) | O_RDWR;
    fd = Fd(openat(w.dir.get(), w.name.c_str(), flags));
    if (fd.get() < 0) return last_error();
  } else {
    if ((action & action_create_new) == 0) return err::file_not_found;
    attributes = static_cast<std::uint8_t>((create_attributes & dosattr::settable) | dosattr::archive);
    if (IfsError e = impl_->create_file(w, access, attributes, append, fd); failed(e)) return e;
    created = true;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return last_error();
  auto f = std::make_shared<OpenFile>();
  f->key = {st.st_dev, st.st_ino};
  f->access = access;
  f->share = share;
  f->path = p;
  f->opener = opener;
  f->archive_marked = created;
  if (IfsError e = impl_->add_handle(*f); failed(e)) return e;
  f->fd = std::move(fd);
  if (replace) {
    if (ftruncate(f->fd.get(), 0) != 0) {
      IfsError e = last_error();
      close(*f, true, 0);
      return e;
    }
    fstat(f->fd.get(), &st);
  }
  out.file = std::move(f);
  out.created = created;
  out.info = impl_->info_of(st, attributes);
  return err::ok;
}

IfsError BackingFs::read(OpenFile& f, std::uint64_t pos, void* buf, std::size_t len, std::size_t& done) {
  done = 0;
  if (f.fd.get() < 0) return err::invalid_handle;
  if (!reads(f.access)) return err::access_denied;
  auto* p = static_cast<char*>(buf);
  while (done < len) {
    ssize_t n = pread(f.fd.get(), p + done, len - done, static_cast<off_t>(pos + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? err::ok : last_error();
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return err::ok;
}

IfsError BackingFs::read_source(OpenFile& f, int& fd) {
  fd = -1;
  if (f.fd.get() < 0) return err::invalid_handle;
  if (!reads(f.access)) return err::access_denied;
  fd = f.fd.get();
  return err::ok;
}

IfsError BackingFs::write(OpenFile& f, std::uint64_t pos, const void* buf, std::size_t len,
                          std::size_t& done) {
  done = 0;
  if (f.fd.get() < 0) return err::invalid_handle;
  if (!writes(f.access)) return err::access_denied;
  if (!f.archive_marked) {
    // A changed file is marked for backup, as DOS does; once per handle.
    f.archive_marked = true;
    impl_->attrs.mark_changed(f.fd.get(), f.path);
  }
  if (len == 0) return ftruncate(f.fd.get(), static_cast<off_t>(pos)) == 0 ? err::ok : last_error();
  auto* p = static_cast<const char*>(buf);
  while (done < len) {
    ssize_t n = pwrite(f.fd.get(), p + done, len - done, static_cast<off_t>(pos + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? err::ok : last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return err::ok;
}

IfsError BackingFs::commit(OpenFile& f, bool data_only) {
  if (f.fd.get() < 0) return err::invalid_handle;
  int r = data_only ? fdatasync(f.fd.get()) : fsync(f.fd.get());
  return r == 0 ? err::ok : last_error();
}

IfsError BackingFs::remove(const Path& p, bool check_only) {
  Impl::Where w;
  if (IfsError e = impl_->locate(p, w); failed(e)) return e;
  if (!w.exists) return err::file_not_found;
  if (w.is_root || S_ISDIR(w.st.st_mode)) return err::access_denied;
  std::uint8_t a = 0;
  if (IfsError e = impl_->read_attributes(w, a); failed(e)) return e;
  if (a & dosattr::read_only) return err::access_denied;
  {
    std::lock_guard g(impl_->files_mu);
    if (impl_->held({w.st.st_dev, w.st.st_ino})) return err::sharing_violation;
  }
  if (check_only) return err::ok;
  if (unlinkat(w.dir.get(), w.name.c_str(), 0) != 0) return last_error();
  impl_->names.changed(w.dir.get(), w.dir_key, &w.name, nullptr);
  if (impl_->attrs.in_memory()) impl_->attrs.forget(w.kept_key);
  return err::ok;
}

IfsError BackingFs::make_dir(const Path& p, std::uint64_t* number) {
  Impl::Where w;
  if (IfsError e = impl_->locate(p, w); failed(e)) return e;
  if (w.exists) return err::already_exists;
  if (w.name.size() > 255) return err::filename_too_long;
  if (!valid_entry_name(w.name)) return err::invalid_name;
  if (mkdirat(w.dir.get(), w.name.c_str(), 0700) != 0) return last_error();
  impl_->names.changed(w.dir.get(), w.dir_key, nullptr, &w.name);
  if (number != nullptr) {
    struct stat st;
    *number = fstatat(w.dir.get(), w.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? impl_->number_of(st) : 0;
  }
  return err::ok;
}

IfsError BackingFs::remove_dir(const Path& p, ProcessKey by) {
  Impl::Where w;
  if (IfsError e = impl_->locate(p, w); failed(e)) return e;
  if (!w.exists) return err::file_not_found;
  if (w.is_root) return err::access_denied;
  if (!S_ISDIR(w.st.st_mode)) return err::directory;
  std::uint8_t a = 0;
  if (IfsError e = impl_->read_attributes(w, a); failed(e)) return e;
  if (a & dosattr::read_only) return err::access_denied;
  {
    std::lock_guard g(impl_->files_mu);
    if (impl_->held_below(w, p, by)) return err::sharing_violation;
  }
  if (unlinkat(w.dir.get(), w.name.c_str(), AT_REMOVEDIR) != 0)
    return errno == EEXIST ? err::dir_not_empty : last_error();
  impl_->names.changed(w.dir.get(), w.dir_key, &w.name, nullptr);
  if (impl_->attrs.in_memory()) impl_->attrs.forget(w.kept_key);
  // The names read of the folder itself go with it: else each removed folder kept them.
  impl_->names.forget(FileKey{w.st.st_dev, w.st.st_ino});
  impl_->folders->drop_tree(folded_key(p));
  return err::ok;
}

std::size_t BackingFs::folders_with_names() { return impl_->names.size(); }

std::size_t BackingFs::folders_open() const { return impl_->folders->size(); }

std::size_t BackingFs::folder_bound() const { return impl_->folders->bound(); }

IfsError BackingFs::rename(const Path& from, const Path& to, bool replace, ProcessKey by) {
  Impl::Where src, dst;
  if (IfsError e = impl_->locate(from, src); failed(e)) return e;
  if (!src.exists) return err::file_not_found;
  if (src.is_root || to.empty()) return err::access_denied;
  if (IfsError e = impl_->locate(to, dst); failed(e)) return e;
  std::string target = to.back();
  bool replacing = false;
  if (dst.exists) {
    if (dst.st.st_dev == src.st.st_dev && dst.st.st_ino == src.st.st_ino) {
      // A change of letter case of the same entry.
      if (target == src.name) return err::ok;
    } else {
      // Only a file replaces a file, and only when asked to; a folder is never replaced.
      if (!replace || dst.is_root || S_ISDIR(dst.st.st_mode) || S_ISDIR(src.st.st_mode))
        return err::already_exists;
      std::uint8_t a = 0;
      if (IfsError e = impl_->read_attributes(dst, a); failed(e)) return e;
      if (a & dosattr::read_only) return err::access_denied;
      // The file keeps the spelling of the one it replaces: the backing folder tells letter case apart,
      // the drive does not, and two spellings of one name must never both exist there.
      target = dst.name;
      replacing = true;
    }
  }
  if (target.size() > 255) return err::filename_too_long;
  if (!valid_entry_name(target)) return err::invalid_name;
  const bool folder = S_ISDIR(src.st.st_mode);
  {
    std::unique_lock g(impl_->files_mu);
    if (impl_->held({src.st.st_dev, src.st.st_ino})) return err::sharing_violation;
    if (folder && impl_->held_below(src, from, by)) return err::sharing_violation;
    if (replacing) {
      if (impl_->held({dst.st.st_dev, dst.st.st_ino})) return err::sharing_violation;
      // One step of the backing file system: the old file is there until the new one takes its name, so
      // a failure or a crash loses neither. Made with the files' lock held, so no holder of the old
      // file comes between the check and the replace.
      if (renameat(src.dir.get(), src.name.c_str(), dst.dir.get(), target.c_str()) != 0) return last_error();
    } else {
      // A folder moves with the lock held too, so that no file below it is held between the check and
      // the move.
      if (!folder) g.unlock();
      if (renameat2(src.dir.get(), src.name.c_str(), dst.dir.get(), target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return err::already_exists;
        return last_error();
      }
    }
  }
  impl_->names.changed(src.dir.get(), src.dir_key, &src.name, nullptr);
  impl_->names.changed(dst.dir.get(), dst.dir_key, nullptr, &target);
  // A folder found under its old path is no longer there. A change of letter case keeps the path.
  if (folder) {
    const std::string old_key = folded_key(from);
    if (old_key != folded_key(to)) impl_->folders->drop_tree(old_key);
  }
  if (impl_->attrs.in_memory()) impl_->attrs.move(src.kept_key, dst.kept_key);
  return err::ok;
}

IfsError BackingFs::disk_info(DiskInfo& out) {
  struct statvfs s;
  if (fstatvfs(impl_->root.get(), &s) != 0) return last_error();
  out.block_size = s.f_frsize;
  out.total_blocks = s.f_blocks;
  out.free_blocks = s.f_bfree;
  out.avail_blocks = s.f_bavail;
  out.total_files = s.f_files;
  out.free_files = s.f_ffree;
  return err::ok;
}

IfsError BackingFs::flush_volume() { return syncfs(impl_->root.get()) == 0 ? err::ok : last_error(); }

}  // namespace acs::ifs
