// The state of the file system beneath drive A: that its parts share: the paths resolved
// (backing_fs.cpp), the open handles with their share modes and byte-range locks (backing_holds.cpp)
// and the finds (backing_find.cpp). Private to the file system.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "acsifs/backing/backing_fs.h"
#include "acsifs/backing/entry_attributes.h"
#include "acsifs/backing/folder_cache.h"
#include "acsifs/backing/ifs_errors.h"
#include "acsifs/backing/lock_table.h"
#include "common/share_ioctl.h"
#include "platform/posix/fd.h"

namespace acs::ifs {

struct FindHandle::State {
  // The names found, one after the other in one text, each ended by a zero byte, and where each
  // begins: a folder of many names is a few allocations, not one or more a name.
  struct Item {
    std::uint32_t at;
    std::uint32_t length;
    unsigned char type;  // d_type
    ino_t inode;         // d_ino
  };
  std::string names;
  std::vector<Item> items;
  dev_t device = 0;  // the folder's
  std::size_t next = 0;
  std::uint8_t attr = 0;
  bool names_only = false;
  posix::Dir listing;    // the folder, for the status and attributes of its entries
  std::string kept_key;  // with the attributes in memory: the folder's key
};

class OpenFile {
 public:
  posix::Fd fd;
  FileKey key{};
  int access = access_read;
  std::uint32_t share = share_deny_none;
  bool archive_marked = false;
  Path path;
  ProcessKey opener;
};

inline IfsError last_error() { return ifs_error_from_errno(errno); }

// The access and share rules of handles.
inline bool reads(int access) { return access == access_read || access == access_read_write; }
inline bool writes(int access) { return access == access_write || access == access_read_write; }
inline bool valid_share(std::uint32_t s) { return (s & ~share_mask) == 0 && s <= share_deny_none; }
// Do an existing handle (access a, share s) and a new one (access b, share t) get along?
bool compatible(int a, std::uint32_t s, int b, std::uint32_t t);

struct BackingFs::Impl {
  std::string root_path;
  posix::Fd root;
  dev_t root_device = 0;
  // The DOS attributes, where the backing file system keeps them (or in memory).
  EntryAttributes attrs;
  // The names read of the folders, the folders found lately, and the root as a folder.
  FolderNames names;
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

  // Where a path leads: the folder that holds its last name (dir), the on-disk spelling of that name
  // and, when it exists, its status.
  struct Where {
    FolderPtr folder;  // keeps dir open
    posix::Fd dir;
    FileKey dir_key{};
    std::string name;  // on-disk spelling, or the caller's when it does not exist
    bool exists = false;
    bool is_root = false;
    struct stat st {};
    std::string kept_key;  // with the attributes in memory: the entry's key
  };

  // The folder of the first n names of p, from the deepest of its folders found lately (each folder
  // opened on the way is kept). `stale` tells that a kept folder was found removed: it is dropped, and
  // the caller tries again.
  IfsError open_folder(const Path& p, std::size_t n, FolderPtr& out, bool& stale);
  IfsError locate(const Path& p, Where& w);

  // The DOS attributes of an existing entry.
  IfsError read_attributes(const Where& w, std::uint8_t& out) {
    return attrs.read({w.dir.get(), w.name, w.is_root, S_ISDIR(w.st.st_mode), w.kept_key}, out);
  }
  IfsError write_attributes(const Where& w, std::uint8_t a) {
    return attrs.write({w.dir.get(), w.name, w.is_root, S_ISDIR(w.st.st_mode), w.kept_key}, a);
  }

  std::uint64_t number_of(const struct stat& st) const { return file_number(root_device, st.st_dev, st.st_ino); }

  FileInfo info_of(const struct stat& st, std::uint8_t attributes) const {
    FileInfo i;
    i.attributes = attributes;
    i.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    i.atime = st.st_atim;
    i.mtime = st.st_mtim;
    i.ctime = st.st_ctim;
    i.number = number_of(st);
    i.links = static_cast<std::uint32_t>(st.st_nlink);
    return i;
  }

  IfsError create_file(Where& w, int access, std::uint8_t attributes, bool append, posix::Fd& fd);
  IfsError add_handle(OpenFile& f);

  // Is a file below the folder `w` (at path p) held by a handle that another process than `by` opened?
  // With files_mu. A file is below the folder where its descriptor is now (its path as the kernel has
  // it), wherever it was opened; a handle whose place cannot be read counts by the path it was opened
  // by.
  bool held_below(const Where& w, const Path& p, const ProcessKey& by);
  // Is any handle of the file holding it with a mode that denies something? With files_mu.
  bool held(const FileKey& k);
};

}  // namespace acs::ifs
