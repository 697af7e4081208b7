// Where the file system beneath drive A: keeps the DOS attributes of its entries, and how it reads and
// writes them: FAT's own attribute bits on a FAT backing folder, else the extended attribute
// user.DOSATTRIB (read and written by the entry's name in its folder, the long way through the folder's
// /proc/self/fd link where the kernel lacks the calls for that), else, on a file system that stores
// neither, a table in memory by the entry's folded path, for the life of the drive. Safe to use from
// many threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "acsifs/backing/backing_fs.h"
#include "acsifs/backing/ifs_errors.h"

namespace acs::ifs {

// An existing entry as the attributes are found for it: its folder's descriptor and its on-disk name
// there (the root: the backing folder itself), its kind, and its folded key (folded_key) when the
// attributes are kept in memory.
struct AttributeTarget {
  int dir;
  const std::string& name;
  bool is_root;
  bool is_dir;
  const std::string& key;
};

class EntryAttributes {
 public:
  // For the backing folder `root` (a descriptor that outlives this) at `root_path`; `store` says
  // whether the attributes are kept in memory whatever the file system allows.
  void start(int root, std::string root_path, bool fat, AttributeStore store);

  bool on_fat() const { return fat_; }
  bool in_memory() const { return memory_; }

  // The attribute byte of an entry, with dosattr::directory for a folder.
  IfsError read(const AttributeTarget& t, std::uint8_t& out);
  // Sets the settable bits of an entry.
  IfsError write(const AttributeTarget& t, std::uint8_t a);
  // The settable bits of an open file (descriptor fd, opened by `path`); archive when they cannot be
  // read.
  std::uint8_t of_handle(int fd, const Path& path);
  // The file open as fd (by `path`) was changed: it is marked archive, as DOS marks it for backup. The
  // bits of the stored word this drive does not know are kept.
  void mark_changed(int fd, const Path& path);

  // With the attributes in memory: an entry (and all below it) went, or moved from one key to another.
  void forget(const std::string& key);
  void move(const std::string& from, const std::string& to);

 private:
  std::string proc_path(const AttributeTarget& t) const;

  int root_ = -1;
  std::string root_path_;
  bool fat_ = false;
  // Ordered, so that a folder's entries follow it.
  bool memory_ = false;
  std::mutex kept_mu_;
  std::map<std::string, std::uint8_t> kept_;
};

}  // namespace acs::ifs
