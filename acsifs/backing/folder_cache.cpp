#include "acsifs/backing/folder_cache.h"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include "platform/text/text.h"

namespace acs::ifs {

namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::string folded_key(const Path& p) {
  std::string k;
  for (const std::string& n : p) {
    k += '\\';
    k += text::upper_latin(n);
  }
  return k;
}

// ---- FolderCache
// ------------------------------------------------------------------------------

FolderPtr FolderCache::find(const std::string& key, std::uint64_t& epoch) const {
  std::shared_lock g(mu_);
  epoch = epoch_;
  auto it = slots_.find(key);
  if (it == slots_.end()) return nullptr;
  it->second.used.store(true, std::memory_order_relaxed);
  return it->second.folder;
}

void FolderCache::keep(const std::string& key, FolderPtr folder, std::uint64_t epoch) {
  if (bound_ == 0) return;
  std::unique_lock g(mu_);
  if (epoch != epoch_) return;
  if (slots_.size() >= bound_) sweep();
  auto [it, added] = slots_.try_emplace(key);
  it->second.folder = std::move(folder);
  it->second.used.store(true, std::memory_order_relaxed);
}

void FolderCache::drop_tree(const std::string& key) {
  std::unique_lock g(mu_);
  ++epoch_;
  slots_.erase(key);
  slots_.erase(slots_.lower_bound(key + '\\'), slots_.lower_bound(key + ']'));
}

std::size_t FolderCache::size() const {
  std::shared_lock g(mu_);
  return slots_.size();
}

void FolderCache::sweep() {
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

std::size_t default_folder_bound() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 4096;
  return std::clamp<std::size_t>(static_cast<std::size_t>(r.rlim_cur) / 4, 16, 4096);
}

// ---- FolderNames
// ------------------------------------------------------------------------------

IfsError FolderNames::find(int dirfd, const FileKey& key, std::string_view name, std::string& actual,
                           struct stat* found, bool* have_found, bool* folder_gone) {
  const std::string folded = text::upper_latin(name);
  std::string spelling;
  bool known = false;
  timespec mtime{};
  {
    std::shared_lock g(mu_);
    auto it = dirs_.find(key);
    if (it != dirs_.end()) {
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
  if (fstat(dirfd, &dst) != 0) return ifs_error_from_errno(errno);
  if (dst.st_nlink == 0) {
    if (folder_gone != nullptr) *folder_gone = true;
    actual.clear();
    return err::ok;
  }
  if (known && spelling.empty() && same_time(mtime, dst.st_mtim)) {
    actual.clear();
    return err::ok;
  }
  return read(dirfd, key, dst, name, folded, actual);
}

// Reads the names of folder `dirfd` (whose status, read before, is `dst`) into the table and answers
// the one that folds like `name` (`folded`), the exact spelling first.
IfsError FolderNames::read(int dirfd, const FileKey& key, const struct stat& dst, std::string_view name,
                           const std::string& folded, std::string& actual) {
  // The folder's changes noted before its names are read: a change noted while they are read may
  // be missing from them, and a folder's time tells no change within one tick of its clock.
  std::uint64_t changes_before;
  {
    std::shared_lock g(mu_);
    changes_before = changes_[bucket_of(key)];
  }
  DirNames fresh;
  fresh.mtime = dst.st_mtim;
  posix::Dir d = posix::Dir::of(posix::Fd(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!d.valid()) return ifs_error_from_errno(errno);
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
  std::unique_lock g(mu_);
  // The answer stands (it is what the folder held while it was read), but names that may miss a
  // change are not kept: the next name not found reads them again.
  if (changes_[bucket_of(key)] != changes_before) return err::ok;
  if (dirs_.size() > 4096) dirs_.clear();
  dirs_[key] = std::move(fresh);
  return err::ok;
}

void FolderNames::changed(int dirfd, const FileKey& key, const std::string* removed,
                          const std::string* added) {
  {
    std::unique_lock g(mu_);
    ++changes_[bucket_of(key)];  // a reading of the names under way may miss this change
    if (dirs_.find(key) == dirs_.end()) return;
  }
  // The folder's status is read without the lock, which every name found takes. Each change notes
  // its own name whatever the order; two changes of one folder noted at once may leave the earlier
  // time with the names, which only has them read again at the next name not found.
  struct stat dst;
  const bool have_status = fstat(dirfd, &dst) == 0;
  std::unique_lock g(mu_);
  auto it = dirs_.find(key);
  if (it == dirs_.end()) return;
  if (!have_status) {
    dirs_.erase(it);
    return;
  }
  if (removed != nullptr) {
    auto f = it->second.by_folded.find(text::upper_latin(*removed));
    if (f != it->second.by_folded.end() && f->second == *removed) it->second.by_folded.erase(f);
  }
  if (added != nullptr) it->second.by_folded[text::upper_latin(*added)] = *added;
  it->second.mtime = dst.st_mtim;
}

void FolderNames::forget(const FileKey& key) {
  std::unique_lock g(mu_);
  ++changes_[bucket_of(key)];
  dirs_.erase(key);
}

std::size_t FolderNames::size() {
  std::shared_lock g(mu_);
  return dirs_.size();
}

}  // namespace acs::ifs
