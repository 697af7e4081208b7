#include "acsifs/backing/entry_attributes.h"

#include <atomic>
#include <cerrno>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "acsifs/backing/dos_attrib.h"
#include "acsifs/backing/folder_cache.h"
#include "platform/posix/fd.h"

namespace acs::ifs {

namespace {

// Extended attributes of a name in a folder descriptor (Linux 6.13 on). Older kernels, or a sandbox
// that forbids the calls, go through the folder's /proc/self/fd link instead, which costs a longer
// walk. The numbers are the same on every architecture.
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

IfsError last_error() { return ifs_error_from_errno(errno); }

// What a read of the attribute value answered (n bytes in buf, or -1 and errno) as an attribute word:
// nullopt when the entry has no value or one that is not an attribute text. False when the read itself
// failed (errno tells why).
bool stored_word(ssize_t n, const char* buf, std::optional<std::uint32_t>& word) {
  word.reset();
  if (n < 0) return errno == ENODATA || errno == ENOTSUP || errno == ERANGE;
  word = parse_dos_attrib(std::string_view(buf, static_cast<std::size_t>(n)));
  return true;
}

// Reads the attribute word with `get`, a getxattr-like call (buffer, size; answers the length, or -1
// and errno). The usual value is a short text; a longer one (Samba keeps a binary record after its
// text) is read whole.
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

// The attribute value of an open file, for read_word.
auto handle_attribute(int fd) {
  return [fd](char* buf, std::size_t size) { return fgetxattr(fd, kDosAttribName, buf, size); };
}

// The entry opened for FAT's attribute calls.
posix::Fd open_for_ioctl(int root, const AttributeTarget& t) {
  return posix::Fd(t.is_root ? dup(root)
                             : openat(t.dir, t.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

}  // namespace

void EntryAttributes::start(int root, std::string root_path, bool fat, AttributeStore store) {
  root_ = root;
  root_path_ = std::move(root_path);
  fat_ = fat;
  if (fat_) return;
  // A file system that refuses extended attributes altogether keeps no attributes of its own.
  char probe[64];
  memory_ = store == AttributeStore::memory ||
            (store == AttributeStore::found && fgetxattr(root, kDosAttribName, probe, sizeof probe) < 0 &&
             (errno == ENOTSUP || errno == ENOSYS));
}

std::string EntryAttributes::proc_path(const AttributeTarget& t) const {
  if (t.is_root) return root_path_;
  return "/proc/self/fd/" + std::to_string(t.dir) + "/" + t.name;
}

IfsError EntryAttributes::read(const AttributeTarget& t, std::uint8_t& out) {
  const std::uint8_t kind = t.is_dir ? dosattr::directory : 0;
  if (memory_) {
    std::lock_guard g(kept_mu_);
    auto it = kept_.find(t.key);
    out = static_cast<std::uint8_t>(
        (it != kept_.end() ? it->second : dos_attributes_of(std::nullopt, t.is_dir)) | kind);
    return err::ok;
  }
  if (fat_) {
    posix::Fd f = open_for_ioctl(root_, t);
    if (f.get() < 0) return last_error();
    std::uint32_t a = 0;
    if (ioctl(f.get(), FAT_IOCTL_GET_ATTRIBUTES, &a) != 0) return last_error();
    out = static_cast<std::uint8_t>((a & dosattr::settable) | kind);
    return err::ok;
  }
  std::optional<std::uint32_t> word;
  auto get = [&](char* buf, std::size_t size) {
    ssize_t n = t.is_root ? -2 : xattr_at(false, t.dir, t.name.c_str(), buf, size);
    if (n == -2) n = lgetxattr(proc_path(t).c_str(), kDosAttribName, buf, size);
    return n;
  };
  if (!read_word(get, word)) return last_error();
  out = static_cast<std::uint8_t>(dos_attributes_of(word, t.is_dir) | kind);
  return err::ok;
}

IfsError EntryAttributes::write(const AttributeTarget& t, std::uint8_t a) {
  a &= dosattr::settable;
  if (memory_) {
    std::lock_guard g(kept_mu_);
    kept_[t.key] = a;
    return err::ok;
  }
  if (fat_) {
    posix::Fd f = open_for_ioctl(root_, t);
    if (f.get() < 0) return last_error();
    std::uint32_t v = a;
    if (ioctl(f.get(), FAT_IOCTL_SET_ATTRIBUTES, &v) != 0) return last_error();
    return err::ok;
  }
  std::string text = format_dos_attrib(a);
  long r = t.is_root ? -2 : xattr_at(true, t.dir, t.name.c_str(), text.data(), text.size());
  if (r == -2) r = lsetxattr(proc_path(t).c_str(), kDosAttribName, text.data(), text.size(), 0);
  if (r != 0) return last_error();
  return err::ok;
}

std::uint8_t EntryAttributes::of_handle(int fd, const Path& path) {
  std::uint8_t a = dosattr::archive;
  if (memory_) {
    std::lock_guard g(kept_mu_);
    if (auto it = kept_.find(folded_key(path)); it != kept_.end()) a = it->second;
  } else if (fat_) {
    std::uint32_t v = 0;
    if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &v) == 0) a = static_cast<std::uint8_t>(v & dosattr::settable);
  } else {
    std::optional<std::uint32_t> word;
    if (read_word(handle_attribute(fd), word)) a = dos_attributes_of(word, false);
  }
  return a;
}

void EntryAttributes::mark_changed(int fd, const Path& path) {
  if (memory_) {
    std::lock_guard g(kept_mu_);
    if (auto it = kept_.find(folded_key(path)); it != kept_.end()) it->second |= dosattr::archive;
  } else if (!fat_) {
    // A file without an attribute text counts as archive already.
    std::optional<std::uint32_t> word;
    if (read_word(handle_attribute(fd), word) && word && (*word & dosattr::archive) == 0) {
      const std::string text = format_dos_attrib(*word | dosattr::archive);
      fsetxattr(fd, kDosAttribName, text.data(), text.size(), 0);
    }
  }
}

// The range of a folder's entries in `kept_`: after "KEY\\", before "KEY]" (']' follows '\\').
void EntryAttributes::forget(const std::string& key) {
  std::lock_guard g(kept_mu_);
  kept_.erase(key);
  kept_.erase(kept_.lower_bound(key + '\\'), kept_.lower_bound(key + ']'));
}

void EntryAttributes::move(const std::string& from, const std::string& to) {
  std::lock_guard g(kept_mu_);
  std::map<std::string, std::uint8_t> moved;
  if (auto it = kept_.find(from); it != kept_.end()) moved[to] = it->second;
  auto first = kept_.lower_bound(from + '\\'), last = kept_.lower_bound(from + ']');
  for (auto it = first; it != last; ++it) moved[to + it->first.substr(from.size())] = it->second;
  kept_.erase(from);
  kept_.erase(first, last);
  kept_.erase(to);
  kept_.erase(kept_.lower_bound(to + '\\'), kept_.lower_bound(to + ']'));
  kept_.merge(moved);
}

}  // namespace acs::ifs
