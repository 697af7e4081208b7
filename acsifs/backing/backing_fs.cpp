#include "acsifs/backing/backing_fs.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

#include "acsifs/backing/dos_attrib.h"
#include "acsifs/backing/ifs_errors.h"
#include "acsifs/backing/lock_table.h"
#include "common/share_ioctl.h"
#include "platform/posix/fd.h"
#include "platform/text/text.h"

namespace acs::ifs {

namespace {

// Extended attributes of a name in a folder descriptor (Linux 6.13 on). Older kernels, or a
// sandbox that forbids the calls, go through the folder's /proc/self/fd link instead, which costs
// a longer walk. The numbers are the same on every architecture.
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
#ifndef SYS_setxattrat
#define SYS_setxattrat 463
#endif
struct XattrArgs {
  std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};
std::atomic<bool> g_no_xattr_at{false};

// Answers the call's result, or -2 when the call is not there and the caller must go the long way.
long xattr_at(bool set, int dirfd, const char* name, void* value, std::size_t size) {
  if (g_no_xattr_at.load(std::memory_order_relaxed)) return -2;
  XattrArgs a{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
  long r = syscall(set ? SYS_setxattrat : SYS_getxattrat, dirfd, name, AT_SYMLINK_NOFOLLOW, kDosAttribName,
                   &a, sizeof a);
  if (r >= 0 || (errno != ENOSYS && errno != EPERM)) return r;
  // EPERM: a sandbox refusing the call (the long way then tells whether the file refuses it).
  if (errno == ENOSYS) g_no_xattr_at.store(true, std::memory_order_relaxed);
  return -2;
}

using posix::Dir;
using posix::Fd;

IfsError last_error() { return ifs_error_from_errno(errno); }

// What a read of the attribute value answered (n bytes in buf, or -1 and errno) as an attribute
// word: nullopt when the entry has no value or one that is not an attribute text. False when the
// read itself failed (errno tells why).
bool stored_word(ssize_t n, const char* buf, std::optional<std::uint32_t>& word) {
  word.reset();
  if (n < 0) return errno == ENODATA || errno == ENOTSUP || errno == ERANGE;
  word = parse_dos_attrib(std::string_view(buf, static_cast<std::size_t>(n)));
  return true;
}

// Reads the attribute word with `get`, a getxattr-like call (buffer, size; answers the length, or
// -1 and errno). The usual value is a short text; a longer one (Samba keeps a binary record after
// its text) is read whole.
template <class Get>
bool read_word(const Get& get, std::optional<std::uint32_t>& word) {
  char buf[64];
  ssize_t n = get(buf, sizeof buf);
  if (n >= 0 || errno != ERANGE) return stored_word(n, buf, word);
  for (int attempt = 0; attempt < 3; ++attempt) {  // the value may grow between the two calls
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return stored_word(size, nullptr, word);
    std::string whole(static_cast<std::size_t>(size), '\0');
    n = get(whole.data(), whole.size());
    if (n >= 0 || errno != ERANGE) return stored_word(n, whole.data(), word);
  }
  return stored_word(n, buf, word);
}

struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileKey& o) const { return dev == o.dev && ino == o.ino; }
};
struct FileKeyHash {
  std::size_t operator()(const FileKey& k) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) * 1000003u ^ k.dev);
  }
};

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// An open folder of the backing folder: an O_PATH descriptor and the folder's identity.
struct FolderRef {
  Fd fd;
  FileKey key{};
};
using FolderPtr = std::shared_ptr<const FolderRef>;

// The folders found lately, by their folded path ("\\DIR\\SUB", the root is not kept), so that a
// path is resolved from its folder instead of from the root. A holder keeps its folder's
// descriptor open after the entry went (the descriptor closes with the last holder). Bounded:
// past `bound` entries, those not used since the last sweep go, and when all were used, the first
// quarter in the order of their paths. A change through the drive (a folder removed or renamed)
// drops the folder and all below it; an entry found by a walk that began before a drop is not
// kept, since the walk may have passed through the dropped folder.
class FolderCache {
 public:
  explicit FolderCache(std::size_t bound) : bound_(bound) {}

  FolderPtr find(const std::string& key, std::uint64_t& epoch) const {
    std::shared_lock g(mu_);
    epoch = epoch_;
    auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    it->second.used.store(true, std::memory_order_relaxed);
    return it->second.folder;
  }

  void keep(const std::string& key, FolderPtr folder, std::uint64_t epoch) {
    if (bound_ == 0) return;
    std::unique_lock g(mu_);
    if (epoch != epoch_) return;
    if (slots_.size() >= bound_) sweep();
    auto [it, added] = slots_.try_emplace(key);
    it->second.folder = std::move(folder);
    it->second.used.store(true, std::memory_order_relaxed);
  }

  // The folder `key` and every folder below it.
  void drop_tree(const std::string& key) {
    std::unique_lock g(mu_);
    ++epoch_;
    slots_.erase(key);
    // The entries below it lie after "KEY\\" and before "KEY]" (']' follows '\\').
    slots_.erase(slots_.lower_bound(key + '\\'), slots_.lower_bound(key + ']'));
  }

  std::size_t size() const {
    std::shared_lock g(mu_);
    return slots_.size();
  }
  std::size_t bound() const { return bound_; }

 private:
  struct Slot {
    FolderPtr folder;
    mutable std::atomic<bool> used{false};
  };

  void sweep() {
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (!it->second.used.exchange(false, std::memory_order_relaxed))
        it = slots_.erase(it);
      else
        ++it;
    }
    if (slots_.size() < bound_) return;
    for (std::size_t n = slots_.size() - bound_ + bound_ / 4 + 1; n > 0 && !slots_.empty(); --n)
      slots_.erase(slots_.begin());
  }

  const std::size_t bound_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Slot> slots_;
  std::uint64_t epoch_ = 0;
};

// At most this many folder descriptors are kept: a quarter of what the process may open, so
// that open files always have room, and no more than 4096.
std::size_t default_folder_bound() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 4096;
  return std::clamp<std::size_t>(static_cast<std::size_t>(r.rlim_cur) / 4, 16, 4096);
}

}  // namespace

bool valid_entry_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    if (std::strchr("\\/:*?\"<>|", ch) != nullptr) return false;
  }
  return text::fits_cp1251(name);
}

namespace {

bool match_from(std::string_view p, std::string_view n) {
  std::size_t pi = 0, ni = 0, star_p = std::string_view::npos, star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = pi++;
      star_n = ni;
    } else if (pi < p.size() && p[pi] == '?') {
      ++pi;
      char32_t cp;
      if (!text::next_code_point(n, ni, cp)) ++ni;
    } else if (pi < p.size() && p[pi] == n[ni]) {
      ++pi;
      ++ni;
    } else if (star_p != std::string_view::npos) {
      pi = star_p + 1;
      char32_t cp;
      if (!text::next_code_point(n, star_n, cp)) ++star_n;
      ni = star_n;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool dos_match(std::string_view pattern, std::string_view name) {
  if (pattern == "*.*" || pattern == "*") return true;
  return match_from(text::upper_latin(pattern), text::upper_latin(name));
}

// ---------------------------------------------------------------------------------------------

struct FindHandle::State {
  struct Item {
    std::string name;
    unsigned char type;  // d_type
  };
  std::vector<Item> items;
  std::size_t next = 0;
  std::uint8_t attr = 0;
  bool names_only = false;
  Dir listing;           // the folder, for the status and attributes of its entries
  std::string kept_key;  // with memory_attributes: the folder's key in `kept`
};

FindHandle::FindHandle() : state(std::make_unique<State>()) {}
FindHandle::~FindHandle() = default;

class OpenFile {
 public:
  Fd fd;
  FileKey key{};
  int access = access_read;
  std::uint32_t share = share_deny_none;
  bool archive_marked = false;
  Path path;
  ProcessKey opener;
};

struct BackingFs::Impl {
  std::string root_path;
  Fd root;
  bool fat = false;

  // A backing file system that stores no DOS attributes at all (exFAT through exfat-fuse, FAT
  // through fusefat: no attribute ioctl, no extended attributes) has them kept here, by the entry's
  // folded path, for the life of the mount. Ordered, so that a folder's entries follow it.
  bool memory_attributes = false;
  std::mutex kept_mu;
  std::map<std::string, std::uint8_t> kept;

  static std::string kept_key(const Path& p) {
    std::string k;
    for (const std::string& n : p) {
      k += '\\';
      k += text::upper_latin(n);
    }
    return k;
  }
  // The range of a folder's entries in `kept`: after "KEY\\", before "KEY]" (']' follows '\\').
  void forget_kept(const std::string& key) {
    std::lock_guard g(kept_mu);
    kept.erase(key);
    kept.erase(kept.lower_bound(key + '\\'), kept.lower_bound(key + ']'));
  }
  void move_kept(const std::string& from, const std::string& to) {
    std::lock_guard g(kept_mu);
    std::map<std::string, std::uint8_t> moved;
    if (auto it = kept.find(from); it != kept.end()) moved[to] = it->second;
    auto first = kept.lower_bound(from + '\\'), last = kept.lower_bound(from + ']');
    for (auto it = first; it != last; ++it) moved[to + it->first.substr(from.size())] = it->second;
    kept.erase(from);
    kept.erase(first, last);
    kept.erase(to);
    kept.erase(kept.lower_bound(to + '\\'), kept.lower_bound(to + ']'));
    kept.merge(moved);
  }

  // Names of a folder by their folded spelling. A name found here is checked by the status read
  // of it (which the caller needs anyway): one gone behind our back has the names read again. A
  // name not found here is believed while the folder's change time is the one seen when the names
  // were read. Our own changes keep the table up to date.
  struct DirNames {
    timespec mtime{};
    std::unordered_map<std::string, std::string> by_folded;
  };
  std::mutex names_mu;
  std::unordered_map<FileKey, DirNames, FileKeyHash> dir_names;

  // The folders found lately, and the root as a folder.
  std::unique_ptr<FolderCache> folders;
  FolderPtr root_folder;

  // Open handles, byte-range locks and their waiters, per backing file.
  struct FileState {
    std::vector<OpenFile*> handles;
    LockTable locks;
  };
  std::mutex files_mu;
  std::condition_variable locks_cv;
  std::unordered_map<FileKey, FileState, FileKeyHash> files;

  // Where a path leads: the folder that holds its last name (dir), the on-disk spelling of that
  // name and, when it exists, its status.
  struct Where {
    FolderPtr folder;  // keeps dir open
    Fd dir;
    FileKey dir_key{};
    std::string name;  // on-disk spelling, or the caller's when it does not exist
    bool exists = false;
    bool is_root = false;
    struct stat st {};
    std::string kept_key;  // with memory_attributes: the entry's key in `kept`
  };

  std::string proc_path(const Where& w) const {
    if (w.is_root) return root_path;
    return "/proc/self/fd/" + std::to_string(w.dir.get()) + "/" + w.name;
  }

  // The on-disk name in folder `dirfd` (identity `key`) that folds like `name`; empty when there
  // is none. When the entry's status was read to check the answer, it is in *found and
  // *have_found is set. A folder that was removed (behind our back: its descriptor outlived it)
  // has no names and sets *folder_gone.
  IfsError find_name(int dirfd, const FileKey& key, std::string_view name, std::string& actual,
                     struct stat* found = nullptr, bool* have_found = nullptr, bool* folder_gone = nullptr) {
    const std::string folded = text::upper_latin(name);
    std::string spelling;
    bool known = false;
    timespec mtime{};
    {
      std::lock_guard g(names_mu);
      auto it = dir_names.find(key);
      if (it != dir_names.end()) {
        known = true;
        mtime = it->second.mtime;
        auto n = it->second.by_folded.find(folded);
        if (n != it->second.by_folded.end()) spelling = n->second;
      }
    }
    if (!spelling.empty()) {
      struct stat st;
      if (fstatat(dirfd, spelling.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        actual = std::move(spelling);
        if (found != nullptr) *found = st;
        if (have_found != nullptr) *have_found = true;
        return err::ok;
      }
      // The name went behind our back: read the names again.
    }
    struct stat dst;
    if (fstat(dirfd, &dst) != 0) return last_error();
    if (dst.st_nlink == 0) {
      if (folder_gone != nullptr) *folder_gone = true;
      actual.clear();
      return err::ok;
    }
    if (known && spelling.empty() && same_time(mtime, dst.st_mtim)) {
      actual.clear();
      return err::ok;
    }
    return read_names(dirfd, key, dst, name, folded, actual);
  }

  // Reads the names of folder `dirfd` (whose status, read before, is `dst`) into the table and
  // answers the one that folds like `name` (`folded`), the exact spelling first.
  IfsError read_names(int dirfd, const FileKey& key, const struct stat& dst, std::string_view name,
                      const std::string& folded, std::string& actual) {
    DirNames fresh;
    fresh.mtime = dst.st_mtim;
    Dir d = Dir::of(Fd(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!d.valid()) return last_error();
    std::string exact;
    while (dirent* e = d.next()) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      if (n == name) exact = n;
      fresh.by_folded.emplace(text::upper_latin(n), std::string(n));
    }
    d.reset();
    if (!exact.empty()) fresh.by_folded[folded] = exact;
    auto n = fresh.by_folded.find(folded);
    actual = n == fresh.by_folded.end() ? std::string() : n->second;
    std::lock_guard g(names_mu);
    if (dir_names.size() > 4096) dir_names.clear();
    dir_names[key] = std::move(fresh);
    return err::ok;
  }

  void names_changed(int dirfd, const FileKey& key, const std::string* removed, const std::string* added) {
    struct stat dst;
    std::lock_guard g(names_mu);
    auto it = dir_names.find(key);
    if (it == dir_names.end()) return;
    if (fstat(dirfd, &dst) != 0) {
      dir_names.erase(it);
      return;
    }
    if (removed != nullptr) {
      auto f = it->second.by_folded.find(text::upper_latin(*removed));
      if (f != it->second.by_folded.end() && f->second == *removed) it->second.by_folded.erase(f);
    }
    if (added != nullptr) it->second.by_folded[text::upper_latin(*added)] = *added;
    it->second.mtime = dst.st_mtim;
  }

  // The folder of the first n names of p, from the deepest of its folders found lately (each
  // folder opened on the way is kept). `stale` tells that a kept folder was found removed: it is
  // dropped, and the caller tries again.
  IfsError open_folder(const Path& p, std::size_t n, FolderPtr& out, bool& stale) {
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
      if (IfsError e = find_name(cur->fd.get(), cur->key, p[i], actual, nullptr, nullptr, &gone); failed(e))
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

  IfsError locate(const Path& p, Where& w) {
    if (memory_attributes) w.kept_key = kept_key(p);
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
      if (IfsError e = find_name(w.dir.get(), w.dir_key, p.back(), actual, &w.st, &have, &gone); failed(e))
        return e;
      if (!gone || folder == root_folder) break;
      if (tries > p.size()) return err::path_not_found;
      folders->drop_tree(kept_key(Path(p.begin(), p.end() - 1)));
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

  // Reads the DOS attributes of an existing entry.
  IfsError read_attributes(const Where& w, std::uint8_t& out) {
    bool dir = S_ISDIR(w.st.st_mode);
    if (memory_attributes) {
      std::lock_guard g(kept_mu);
      auto it = kept.find(w.kept_key);
      out = static_cast<std::uint8_t>((it != kept.end() ? it->second : dos_attributes_of(std::nullopt, dir)) |
                                      (dir ? dosattr::directory : 0));
      return err::ok;
    }
    if (fat) {
      Fd f(w.is_root ? dup(root.get())
                     : openat(w.dir.get(), w.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (f.get() < 0) return last_error();
      std::uint32_t a = 0;
      if (ioctl(f.get(), FAT_IOCTL_GET_ATTRIBUTES, &a) != 0) return last_error();
      out = static_cast<std::uint8_t>((a & dosattr::settable) | (dir ? dosattr::directory : 0));
      return err::ok;
    }
    std::optional<std::uint32_t> word;
    auto get = [&](char* buf, std::size_t size) {
      ssize_t n = w.is_root ? -2 : xattr_at(false, w.dir.get(), w.name.c_str(), buf, size);
      if (n == -2) n = lgetxattr(proc_path(w).c_str(), kDosAttribName, buf, size);
      return n;
    };
    if (!read_word(get, word)) return last_error();
    out = static_cast<std::uint8_t>(dos_attributes_of(word, dir) | (dir ? dosattr::directory : 0));
    return err::ok;
  }

  IfsError write_attributes(const Where& w, std::uint8_t a) {
    a &= dosattr::settable;
    if (memory_attributes) {
      std::lock_guard g(kept_mu);
      kept[w.kept_key] = a;
      return err::ok;
    }
    if (fat) {
      Fd f(w.is_root ? dup(root.get())
                     : openat(w.dir.get(), w.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (f.get() < 0) return last_error();
      std::uint32_t v = a;
      if (ioctl(f.get(), FAT_IOCTL_SET_ATTRIBUTES, &v) != 0) return last_error();
      return err::ok;
    }
    std::string text = format_dos_attrib(a);
    long r = w.is_root ? -2 : xattr_at(true, w.dir.get(), w.name.c_str(), text.data(), text.size());
    if (r == -2) r = lsetxattr(proc_path(w).c_str(), kDosAttribName, text.data(), text.size(), 0);
    if (r != 0) return last_error();
    return err::ok;
  }

  static FileInfo info_of(const struct stat& st, std::uint8_t attributes) {
    FileInfo i;
    i.attributes = attributes;
    i.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    i.atime = st.st_atim;
    i.mtime = st.st_mtim;
    i.ctime = st.st_ctim;
    return i;
  }

  // Is a file below the folder `w` (at path p) held by a handle that another process than `by`
  // opened? With files_mu. A file is below the folder where its descriptor is now (its path as the
  // kernel has it), wherever it was opened; a handle whose place cannot be read counts by the path
  // it was opened by.
  bool held_below(const Where& w, const Path& p, const ProcessKey& by) {
    std::string folder;
    bool folder_known = false;
    const std::string key = kept_key(p) + '\\';
    for (auto& [file, state] : files) {
      for (const OpenFile* h : state.handles) {
        const std::uint32_t s = h->share & share_mask;
        if (s == share_deny_none || s == 0) continue;
        if (by.pid != 0 && h->opener == by) continue;
        if (!folder_known) {
          folder_known = true;
          if (fd_path(w.dir.get(), folder)) folder += "/" + w.name + "/";
        }
        std::string at;
        if (!folder.empty() && h->fd.get() >= 0 && fd_path(h->fd.get(), at)) {
          if (at.compare(0, folder.size(), folder) == 0) return true;
        } else if (kept_key(h->path).compare(0, key.size(), key) == 0) {
          return true;
        }
      }
    }
    return false;
  }
  static bool fd_path(int fd, std::string& out) {
    char buf[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;
    out.assign(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Is any handle of the file holding it with a mode that denies something?
  bool held(const FileKey& k) {
    auto it = files.find(k);
    if (it == files.end()) return false;
    for (auto* h : it->second.handles)
      if ((h->share & share_mask) != share_deny_none && (h->share & share_mask) != 0) return true;
    return false;
  }
};

namespace {

// The attribute value of an open file, for read_word.
auto handle_attribute(const OpenFile& f) {
  return [fd = f.fd.get()](char* buf, std::size_t size) { return fgetxattr(fd, kDosAttribName, buf, size); };
}

bool reads(int access) { return access == access_read || access == access_read_write; }
bool writes(int access) { return access == access_write || access == access_read_write; }
bool denies_read(std::uint32_t s) {
  s &= share_mask;
  return s == share_deny_read || s == share_deny_read_write;
}
bool denies_write(std::uint32_t s) {
  s &= share_mask;
  return s == share_deny_write || s == share_deny_read_write;
}
bool valid_share(std::uint32_t s) { return (s & ~share_mask) == 0 && s <= share_deny_none; }

// Do an existing handle (access a, share s) and a new one (access b, share t) get along?
bool compatible(int a, std::uint32_t s, int b, std::uint32_t t) {
  if (denies_read(s) && reads(b)) return false;
  if (denies_write(s) && writes(b)) return false;
  if (denies_read(t) && reads(a)) return false;
  if (denies_write(t) && writes(a)) return false;
  return true;
}

}  // namespace

BackingFs::~BackingFs() = default;

IfsError BackingFs::create(const std::string& folder, std::unique_ptr<BackingFs>& out,
                           AttributeStore attributes, std::size_t folder_bound) {
  auto impl = std::make_unique<Impl>();
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  impl->root = Fd(fd);
  struct stat rst;
  if (fstat(fd, &rst) != 0) return last_error();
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
  impl->fat = sfs.f_type == MSDOS_SUPER_MAGIC;
  if (!impl->fat) {
    // A file system that refuses extended attributes altogether keeps no attributes of its own.
    char probe[64];
    impl->memory_attributes =
        attributes == AttributeStore::memory ||
        (attributes == AttributeStore::found && fgetxattr(fd, kDosAttribName, probe, sizeof probe) < 0 &&
         (errno == ENOTSUP || errno == ENOSYS));
  }
  std::unique_ptr<BackingFs> fs(new BackingFs());
  fs->impl_ = std::move(impl);
  out = std::move(fs);
  return err::ok;
}

bool BackingFs::on_fat() const { return impl_->fat; }

bool BackingFs::attributes_in_memory() const { return impl_->memory_attributes; }

IfsError BackingFs::get_info(const Path& p, FileInfo& out) {
  Impl::Where w;
  if (IfsError e = impl_->locate(p, w); failed(e)) return e;
  if (!w.exists) return err::file_not_found;
  std::uint8_t a = 0;
  if (IfsError e = impl_->read_attributes(w, a); failed(e)) return e;
  out = Impl::info_of(w.st, a);
  return err::ok;
}

IfsError BackingFs::entry_kind(const Path& p, bool& is_dir, std::uint64_t* size) {
  Impl::Where w;
  if (IfsError e = impl_->locate(p, w); failed(e)) return e;
  if (!w.exists) return err::file_not_found;
  is_dir = S_ISDIR(w.st.st_mode);
  if (size != nullptr) *size = is_dir ? 0 : static_cast<std::uint64_t>(w.st.st_size);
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
    if (w.name.size() > 255) return err::filename_too_long;
    if (!valid_entry_name(w.name)) return err::invalid_name;
    fd = Fd(openat(w.dir.get(), w.name.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : 0), 0600));
    if (fd.get() < 0) return last_error();
    created = true;
    attributes = static_cast<std::uint8_t>((create_attributes & dosattr::settable) | dosattr::archive);
    w.exists = true;
    fstat(fd.get(), &w.st);
    // A file without the attribute counts as archive; anything more must be stored, and a file
    // whose attributes cannot be stored is not kept.
    if (attributes != dosattr::archive || impl_->fat || impl_->memory_attributes) {
      if (IfsError e = impl_->write_attributes(w, attributes); failed(e)) {
        unlinkat(w.dir.get(), w.name.c_str(), 0);
        return e;
      }
    }
    impl_->names_changed(w.dir.get(), w.dir_key, nullptr, &w.name);
    if (!writes(access)) {
      // The handle keeps the access that was asked for.
      Fd ro(openat(w.dir.get(), w.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (ro.get() >= 0) fd = std::move(ro);
    }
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
  {
    std::lock_guard g(impl_->files_mu);
    auto& state = impl_->files[f->key];
    for (auto* h : state.handles) {
      if (!compatible(h->access, h->share, access, share)) {
        if (state.handles.empty() && state.locks.empty()) impl_->files.erase(f->key);
        return err::sharing_violation;
      }
    }
    state.handles.push_back(f.get());
  }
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
  out.info = Impl::info_of(st, attributes);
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

IfsError BackingFs::write(OpenFile& f, std::uint64_t pos, const void* buf, std::size_t len,
                          std::size_t& done) {
  done = 0;
  if (f.fd.get() < 0) return err::invalid_handle;
  if (!writes(f.access)) return err::access_denied;
  if (!f.archive_marked && impl_->memory_attributes) {
    f.archive_marked = true;
    std::lock_guard g(impl_->kept_mu);
    if (auto it = impl_->kept.find(Impl::kept_key(f.path)); it != impl_->kept.end())
      it->second |= dosattr::archive;
  } else if (!f.archive_marked && !impl_->fat) {
    // A changed file is marked for backup, as DOS does; once per handle. A file without an
    // attribute text counts as archive already; the bits of the word this drive does not know
    // are kept.
    f.archive_marked = true;
    std::optional<std::uint32_t> word;
    if (read_word(handle_attribute(f), word) && word && (*word & dosattr::archive) == 0) {
      const std::string text = format_dos_attrib(*word | dosattr::archive);
      fsetxattr(f.fd.get(), kDosAttribName, text.data(), text.size(), 0);
    }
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
      if (st.handles.empty() && st.locks.empty()) impl_->files.erase(it);
    }
  }
  impl_->locks_cv.notify_all();
  if (final) f.fd.reset();
  return err::ok;
}

FileInfo BackingFs::handle_info(OpenFile& f, IfsError& error) {
  struct stat st;
  error = err::ok;
  if (fstat(f.fd.get(), &st) != 0) {
    error = last_error();
    return {};
  }
  std::uint8_t a = dosattr::archive;
  if (impl_->memory_attributes) {
    std::lock_guard g(impl_->kept_mu);
    if (auto it = impl_->kept.find(Impl::kept_key(f.path)); it != impl_->kept.end()) a = it->second;
  } else if (impl_->fat) {
    std::uint32_t v = 0;
    if (ioctl(f.fd.get(), FAT_IOCTL_GET_ATTRIBUTES, &v) == 0)
      a = static_cast<std::uint8_t>(v & dosattr::settable);
  } else {
    std::optional<std::uint32_t> word;
    if (read_word(handle_attribute(f), word)) a = dos_attributes_of(word, false);
  }
  return Impl::info_of(st, a);
}

const Path& BackingFs::handle_path(const OpenFile& f) const { return f.path; }

IfsError BackingFs::lock(OpenFile& f, std::uint64_t owner, std::uint64_t pos, std::uint64_t len, bool shared,
                         bool wait, const std::function<bool()>& cancelled) {
  const std::uint64_t end = range_end(pos, len);
  std::unique_lock g(impl_->files_mu);
  for (;;) {
    auto it = impl_->files.find(f.key);
    if (it == impl_->files.end()) return err::invalid_handle;
    LockTable& locks = it->second.locks;
    if (locks.conflict(&f, owner, pos, end, shared) == nullptr) {
      locks.lock(&f, owner, pos, end, shared);
      g.unlock();
      impl_->locks_cv.notify_all();  // a lock made shared lets shared waiters in
      return err::ok;
    }
    if (!wait || (cancelled && cancelled())) return err::lock_violation;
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
  pos = l->start;
  len = l->end == kToTheEnd ? 0 : l->end - l->start;
  shared = l->shared;
  return true;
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
  impl_->names_changed(w.dir.get(), w.dir_key, &w.name, nullptr);
  if (impl_->memory_attributes) impl_->forget_kept(w.kept_key);
  return err::ok;
}

IfsError BackingFs::make_dir(const Path& p) {
  Impl::Where w;
  if (IfsError e = impl_->locate(p, w); failed(e)) return e;
  if (w.exists) return err::already_exists;
  if (w.name.size() > 255) return err::filename_too_long;
  if (!valid_entry_name(w.name)) return err::invalid_name;
  if (mkdirat(w.dir.get(), w.name.c_str(), 0700) != 0) return last_error();
  impl_->names_changed(w.dir.get(), w.dir_key, nullptr, &w.name);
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
  impl_->names_changed(w.dir.get(), w.dir_key, &w.name, nullptr);
  if (impl_->memory_attributes) impl_->forget_kept(w.kept_key);
  {
    // The names read of the folder itself go with it: else each removed folder kept them.
    std::lock_guard g(impl_->names_mu);
    impl_->dir_names.erase(FileKey{w.st.st_dev, w.st.st_ino});
  }
  impl_->folders->drop_tree(Impl::kept_key(p));
  return err::ok;
}

std::size_t BackingFs::folders_with_names() {
  std::lock_guard g(impl_->names_mu);
  return impl_->dir_names.size();
}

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
      // The file keeps the spelling of the one it replaces: the backing folder tells letter case
      // apart, the drive does not, and two spellings of one name must never both exist there.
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
      // One step of the backing file system: the old file is there until the new one takes its
      // name, so a failure or a crash loses neither. Made with the files' lock held, so no holder
      // of the old file comes between the check and the replace.
      if (renameat(src.dir.get(), src.name.c_str(), dst.dir.get(), target.c_str()) != 0) return last_error();
    } else {
      // A folder moves with the lock held too, so that no file below it is held between the
      // check and the move.
      if (!folder) g.unlock();
      if (renameat2(src.dir.get(), src.name.c_str(), dst.dir.get(), target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return err::already_exists;
        return last_error();
      }
    }
  }
  impl_->names_changed(src.dir.get(), src.dir_key, &src.name, nullptr);
  impl_->names_changed(dst.dir.get(), dst.dir_key, nullptr, &target);
  // A folder found under its old path is no longer there. A change of letter case keeps the path.
  if (folder) {
    const std::string old_key = Impl::kept_key(from);
    if (old_key != Impl::kept_key(to)) impl_->folders->drop_tree(old_key);
  }
  if (impl_->memory_attributes) impl_->move_kept(src.kept_key, dst.kept_key);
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

IfsError BackingFs::find_open(const Path& dir, std::string_view pattern, std::uint8_t attr,
                              std::unique_ptr<FindHandle>& out, FindEntry& first, bool names_only) {
  Impl::Where w;
  if (IfsError e = impl_->locate(dir, w); failed(e)) return e;
  if (!w.exists) return err::path_not_found;
  if (!S_ISDIR(w.st.st_mode)) return err::directory;
  auto h = std::make_unique<FindHandle>();
  FindHandle::State& s = *h->state;
  s.attr = attr;
  s.names_only = names_only;
  s.kept_key = w.kept_key;
  if ((attr & dosattr::volume) == 0 || (attr & ~dosattr::volume) != 0) {
    s.listing = Dir::of(
        Fd(w.is_root ? openat(impl_->root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : openat(w.dir.get(), w.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!s.listing.valid()) return last_error();
    // Only the names and kinds now: each entry's status and attributes when it is handed out.
    while (dirent* de = s.listing.next()) {
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      if (de->d_type != DT_REG && de->d_type != DT_DIR && de->d_type != DT_UNKNOWN) continue;
      if (de->d_type == DT_DIR && (attr & dosattr::directory) == 0) continue;
      if (!valid_entry_name(name)) continue;
      if (!dos_match(pattern, name)) continue;
      s.items.push_back({std::string(name), de->d_type});
    }
  }
  out = std::move(h);
  return failed(find_next(*out, first)) ? err::no_more_files : err::ok;
}

IfsError BackingFs::find_next(FindHandle& h, FindEntry& next) {
  FindHandle::State& s = *h.state;
  const int dfd = s.listing.valid() ? s.listing.fd() : -1;
  // Hidden and system entries are left out unless the attribute word asks for both.
  constexpr std::uint8_t kHiddenOrSystem = dosattr::hidden | dosattr::system;
  const bool filtered = (s.attr & kHiddenOrSystem) != kHiddenOrSystem;
  while (s.next < s.items.size()) {
    FindHandle::State::Item& item = s.items[s.next++];
    Impl::Where e;
    e.dir = Fd::borrow(dfd);
    e.name = item.name;
    if (!s.names_only || item.type == DT_UNKNOWN) {
      if (fstatat(dfd, item.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(e.st.st_mode) && !S_ISDIR(e.st.st_mode)) continue;
    } else {
      e.st.st_mode = item.type == DT_DIR ? S_IFDIR : S_IFREG;
    }
    const bool dir = S_ISDIR(e.st.st_mode);
    std::uint8_t a = dir ? dosattr::directory : 0;
    if (!s.names_only || filtered) {
      if (impl_->memory_attributes) e.kept_key = s.kept_key + '\\' + text::upper_latin(item.name);
      if (failed(impl_->read_attributes(e, a))) continue;
    }
    // Hidden, system and folder entries only when the attribute word asks for them.
    std::uint8_t special = a & (dosattr::hidden | dosattr::system | dosattr::directory);
    if ((special & ~s.attr) != 0) continue;
    next.name = std::move(item.name);
    next.info = s.names_only ? FileInfo{} : Impl::info_of(e.st, a);
    next.info.attributes = a;
    return err::ok;
  }
  s.items = {};
  return err::no_more_files;
}

}  // namespace acs::ifs
