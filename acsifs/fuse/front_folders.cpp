// The front end's folders: listings (FINDOPEN, FINDNEXT, FINDCLOSE), folders made and removed,
// files deleted, renames, and the kinds of entry the drive does not hold.
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>

#include "acsifs/fuse/front_state.h"
#include "common/path_text.h"
#include "platform/text/text.h"

namespace acs::ifs {

namespace {

constexpr std::uint32_t kFindAll = 0x37;  // every attribute but the volume label

}  // namespace

void FrontDir::add(const vxd_find_data& fd, std::uint64_t number) {
  std::size_t n = 0;
  while (n < kPathTextRoom && fd.file_name[n] != 0) ++n;
  // Converted in a text the thread keeps, then appended: no text made for each entry.
  thread_local std::string name;
  text::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(fd.file_name), n), &name);
  entries.push_back({names.size(), (fd.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, number});
  names.append(name);
  names.push_back('\0');
}

// An opened folder: FINDOPEN of DIR\*.*, with its first entry.
Answer<FrontDir*> FuseFront::Impl::opendir(fuse_req_t r, NodeId ino) {
  Path p;
  if (!nodes.path(ino, p)) return fail(ENOENT);
  p.push_back("*.*");
  if (int e = check_path_room(p)) return fail(e);
  Call c;
  if (int e = c.set_path(p)) return fail(e);
  vxd_find_data fd{};
  std::uint64_t number = 0;
  // "." and ".." answer the numbers of the folder and its parent (the root's own at the root).
  std::uint64_t folders[2] = {0, 0};
  c.ir().ir_attr = kFindAll;
  c.ir().ir_data = &fd;
  c.ir().ir_sfn = kNoSfn;
  // A listing needs only the names and kinds of the entries, and their numbers.
  c.extras().names_only = true;
  c.extras().number = &number;
  c.extras().folder_numbers = folders;
  const Caller who = caller(r);
  IfsError e = call(who, IFSFN_FINDOPEN, c);
  if (failed(e) && e != err::no_more_files) return fail(e);
  auto* d = new FrontDir;
  d->sfn = c.ir().ir_sfn;
  d->opener = who;
  d->self_number = folders[0];
  d->parent_number = folders[1];
  if (!failed(e))
    d->add(fd, number);
  else
    d->ended = true;
  return d;
}

// The entries from offset `off` on that fit `size` bytes, in `buf`.
Answer<std::pair<const char*, std::size_t>> FuseFront::Impl::readdir(fuse_req_t r, std::size_t size,
                                                                     off_t off, FrontDir& d,
                                                                     std::vector<char>& buf) {
  buf.assign(size, 0);
  std::size_t used = 0;
  IfsError error = err::ok;
  // The folder handle is let go before the reply: once the kernel has its answer, the program
  // may close the folder, and the releasedir that frees this handle may already run on another
  // worker while this one would still be unlocking it.
  std::lock_guard g(d.mu);
  // Each further entry is one FINDNEXT, all of them made for the one caller: the thread acts for
  // it once for the whole run, and one find data serves every call (the file system fills it).
  std::optional<Caller> who;
  std::optional<vxd::ActingFor> scope;
  vxd_find_data fd;
  // Offsets: 0 ".", 1 "..", then the found entries in order.
  for (auto i = static_cast<std::size_t>(off);; ++i) {
    struct stat st {};
    const char* name;
    if (i < 2) {
      name = i == 0 ? "." : "..";
      st.st_mode = S_IFDIR;
      st.st_ino = i == 0 ? d.self_number : d.parent_number;
    } else {
      std::size_t k = i - 2;
      while (k >= d.entries.size() && !d.ended && !failed(error)) {
        if (!who) {
          who = acting_for(r, d.opener);
          scope.emplace(who->who, who->name);
        }
        Call c;
        std::uint64_t number = 0;
        c.ir().ir_data = &fd;
        c.extras().number = &number;
        IfsError e = handle_call_acting(*who, IFSFN_FINDNEXT, d.sfn, c);
        if (e == err::no_more_files) {
          d.ended = true;
        } else if (failed(e)) {
          error = e;  // the entries found so far are answered first
        } else {
          d.add(fd, number);
        }
      }
      if (k >= d.entries.size()) break;
      name = d.name(k);
      st.st_mode = d.entries[k].is_dir ? S_IFDIR : S_IFREG;
      // The number a stat of the entry answers.
      st.st_ino = d.entries[k].number;
    }
    std::size_t need = fuse_add_direntry(r, nullptr, 0, name, nullptr, 0);
    if (used + need > size) break;
    fuse_add_direntry(r, buf.data() + used, size - used, name, &st, static_cast<off_t>(i + 1));
    used += need;
  }
  if (failed(error) && used == 0) return fail(error);
  return std::pair<const char*, std::size_t>(buf.data(), used);
}

Status FuseFront::Impl::releasedir(fuse_req_t, FrontDir* d) {
  final_close(d->opener, d->sfn, IFSFN_FINDCLOSE);
  drop(live_dirs, d);
  return Done{};
}

Answer<Kind> FuseFront::Impl::mkdir(fuse_req_t r, NodeId parent, const char* name) {
  Path p;
  if (int e = child_path(parent, name, p)) return fail(e);
  // A folder is made only where it can be listed: else it could be made, and then neither opened
  // nor listed, its path and \*.* too long for the path text the guard decides on.
  if (int e = check_folder_room(p)) return fail(e);
  Kind k{true};
  if (Status s = named(caller(r), IFSFN_DIR, CREATE_DIR, p, {.number = &k.number}); !s) return s.failure();
  return k;
}

// DELETE or DIR DELETE_DIR of a name; the name is gone for the kernel when it worked.
Status FuseFront::Impl::remove(fuse_req_t r, NodeId parent, const char* name, int fn, std::uint8_t sub) {
  Path p;
  if (int e = child_path(parent, name, p)) return fail(e);
  Status s = named(caller(r), fn, sub, p);
  if (s) nodes.unlinked(parent, name);
  return s;
}

// Two paths name one entry when they differ only in the case of a to z, as the drive finds names.
bool FuseFront::Impl::same_entry(const Path& a, const Path& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (text::upper_latin(a[i]) != text::upper_latin(b[i])) return false;
  return true;
}

// A rename onto an existing file (an editor's save: the new text written to a scratch file, then
// renamed over the old one) is two calls, each decided in the chain: the delete of the target,
// then the rename, which the chain decides by its source. The file system replaces the target
// only with the second, in one step, so a refusal of either changes nothing, and nothing is lost
// if the host ends between them. Any other rename is the one call.
Status FuseFront::Impl::rename(fuse_req_t r, NodeId parent, const char* name, NodeId np, const char* nn,
                               unsigned int flags) {
  if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return fail(EINVAL);
  Path from, to;
  if (int e = child_path(parent, name, from)) return fail(e);
  if (int e = child_path(np, nn, to)) return fail(e);
  // Nor is a folder moved where it could not be listed.
  if (check_folder_room(to) != 0) {
    bool from_dir = false;
    if (!failed(volume->fs().entry_kind(from, from_dir)) && from_dir) return fail(ENAMETOOLONG);
  }
  const Caller who = caller(r);
  bool replace = false;
  if ((flags & RENAME_NOREPLACE) == 0 && !same_entry(from, to)) {
    // Only the entries' kinds, as resolving their names reveals them: a file replaces a file,
    // a folder is never replaced.
    bool to_dir = false, from_dir = false;
    replace = !failed(volume->fs().entry_kind(to, to_dir)) && !to_dir &&
              !failed(volume->fs().entry_kind(from, from_dir)) && !from_dir;
  }
  if (replace) {
    Status s = named(who, IFSFN_DELETE, 0, to, {.check_only = true});
    // A target gone meanwhile leaves a plain rename.
    if (!s && s.error() != ENOENT) return s;
    replace = static_cast<bool>(s);
  }
  Call c;
  if (int e = c.set_path(from)) return fail(e);
  if (int e = c.set_path(to, true)) return fail(e);
  c.extras().replace = replace;
  if (IfsError e = call(who, IFSFN_RENAME, c); failed(e)) return fail(e);
  nodes.renamed(parent, name, np, nn);
  return Done{};
}

// A folder open's answer, as for a file.
void FuseFront::Impl::reply_opendir(fuse_req_t r, fuse_file_info* fi, const Answer<FrontDir*>& d) {
  if (!d) {
    fuse_reply_err(r, d.error());
    return;
  }
  keep(live_dirs, *d);
  fi->fh = reinterpret_cast<std::uint64_t>(*d);
  fi->cache_readdir = 0;
  fi->keep_cache = 0;
  if (fuse_reply_open(r, fi) != 0) {
    final_close((*d)->opener, (*d)->sfn, IFSFN_FINDCLOSE);
    drop(live_dirs, *d);
  }
}

void FuseFront::Impl::op_opendir(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) {
  Impl* s = of(r);
  s->reply_opendir(r, fi, s->opendir(r, ino));
}

void FuseFront::Impl::op_readdir(fuse_req_t r, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
  std::vector<char> buf;
  reply_data(r, of(r)->readdir(r, size, off, dir_of(fi), buf));
}

void FuseFront::Impl::op_releasedir(fuse_req_t r, fuse_ino_t, fuse_file_info* fi) {
  reply(r, of(r)->releasedir(r, &dir_of(fi)));
}

void FuseFront::Impl::op_mkdir(fuse_req_t r, fuse_ino_t parent, const char* name, mode_t) {
  Impl* s = of(r);
  s->reply_entry(r, parent, name, s->mkdir(r, parent, name));
}

void FuseFront::Impl::op_rmdir(fuse_req_t r, fuse_ino_t parent, const char* name) {
  reply(r, of(r)->remove(r, parent, name, IFSFN_DIR, DELETE_DIR));
}

void FuseFront::Impl::op_unlink(fuse_req_t r, fuse_ino_t parent, const char* name) {
  reply(r, of(r)->remove(r, parent, name, IFSFN_DELETE, 0));
}

void FuseFront::Impl::op_rename(fuse_req_t r, fuse_ino_t parent, const char* name, fuse_ino_t np,
                                const char* nn, unsigned int flags) {
  reply(r, of(r)->rename(r, parent, name, np, nn, flags));
}

// Only files and folders.
void FuseFront::Impl::op_mknod(fuse_req_t r, fuse_ino_t, const char*, mode_t, dev_t) {
  reply(r, fail(EPERM));
}

void FuseFront::Impl::op_symlink(fuse_req_t r, const char*, fuse_ino_t, const char*) {
  reply(r, fail(EPERM));
}

void FuseFront::Impl::op_link(fuse_req_t r, fuse_ino_t, fuse_ino_t, const char*) { reply(r, fail(EPERM)); }

}  // namespace acs::ifs
