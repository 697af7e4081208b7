// The finds of the file system beneath drive A:: DOS patterns, and the names of a folder handed out one
// by one with their status and attributes, as DOS finds them.
#include <cerrno>
#include <cstdint>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "acsifs/backing/backing_state.h"
#include "platform/text/text.h"

namespace acs::ifs {

using posix::Dir;
using posix::Fd;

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

FindHandle::FindHandle() : state(std::make_unique<State>()) {}
FindHandle::~FindHandle() = default;

IfsError BackingFs::find_open(const Path& dir, std::string_view pattern, std::uint8_t attr,
                              std::unique_ptr<FindHandle>& out, FindEntry& first, bool names_only,
                              std::uint64_t* folder_numbers) {
  Impl::Where w;
  if (IfsError e = impl_->locate(dir, w); failed(e)) return e;
  if (!w.exists) return err::path_not_found;
  if (!S_ISDIR(w.st.st_mode)) return err::directory;
  if (folder_numbers != nullptr) {
    folder_numbers[0] = impl_->number_of(w.st);
    folder_numbers[1] = file_number(impl_->root_device, w.dir_key.dev, w.dir_key.ino);
  }
  auto h = std::make_unique<FindHandle>();
  FindHandle::State& s = *h->state;
  s.attr = attr;
  s.names_only = names_only;
  s.kept_key = w.kept_key;
  s.device = w.st.st_dev;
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
      if (s.names.size() + name.size() + 1 > UINT32_MAX) break;  // a folder past any real one
      s.items.push_back({static_cast<std::uint32_t>(s.names.size()), static_cast<std::uint32_t>(name.size()),
                         de->d_type, de->d_ino});
      s.names.append(name);
      s.names.push_back('\0');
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
    const FindHandle::State::Item& item = s.items[s.next++];
    const char* const name = s.names.data() + item.at;  // zero-terminated
    Impl::Where e;
    e.dir = Fd::borrow(dfd);
    if (!s.names_only || item.type == DT_UNKNOWN) {
      if (fstatat(dfd, name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(e.st.st_mode) && !S_ISDIR(e.st.st_mode)) continue;
    } else {
      e.st.st_mode = item.type == DT_DIR ? S_IFDIR : S_IFREG;
    }
    const bool dir = S_ISDIR(e.st.st_mode);
    std::uint8_t a = dir ? dosattr::directory : 0;
    if (!s.names_only || filtered) {
      e.name.assign(name, item.length);
      if (impl_->attrs.in_memory()) e.kept_key = s.kept_key + '\\' + text::upper_latin(e.name);
      if (failed(impl_->read_attributes(e, a))) continue;
    }
    // Hidden, system and folder entries only when the attribute word asks for them.
    std::uint8_t special = a & (dosattr::hidden | dosattr::system | dosattr::directory);
    if ((special & ~s.attr) != 0) continue;
    next.name.assign(name, item.length);
    next.info = s.names_only ? FileInfo{} : impl_->info_of(e.st, a);
    next.info.attributes = a;
    // A listing's number is the one the folder's entry gives, as a stat of the entry gives it.
    if (s.names_only) next.info.number = file_number(impl_->root_device, s.device, item.inode);
    return err::ok;
  }
  s.items = {};
  s.names = {};
  return err::no_more_files;
}

}  // namespace acs::ifs
