// What the file system beneath drive A: keeps of the folders of its backing folder, so that a path is
// resolved without walking it from the root and reading every folder's names again:
//
// - FolderCache: the folders found lately, open (an O_PATH descriptor each), by their folded path
//   ("\\DIR\\SUB"; the root is not kept). Bounded; a folder removed or renamed through the drive
//   is dropped with every folder below it.
// - FolderNames: the names of a folder by their folded spelling, read once, kept up to date by the
//   drive's own changes and read again when the folder changed behind the drive's back.
//
// Both are safe to use from many threads at once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sys/stat.h>

#include "acsifs/backing/backing_fs.h"
#include "acsifs/backing/ifs_errors.h"
#include "platform/posix/fd.h"

namespace acs::ifs {

// A file or folder of the backing file system, as the system tells them apart.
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

// The folded key of a path: "\\NAME" for each name, a to z upper-cased ("" for the root). The keys of
// the entries below a folder lie after "KEY\\" and before "KEY]" (']' follows '\\').
std::string folded_key(const Path& p);

// An open folder of the backing folder: an O_PATH descriptor and the folder's identity.
struct FolderRef {
  posix::Fd fd;
  FileKey key{};
};
using FolderPtr = std::shared_ptr<const FolderRef>;

// The folders found lately, by their folded key. A holder keeps its folder's descriptor open after the
// entry went (the descriptor closes with the last holder). Bounded: past `bound` entries, those not
// used since the last sweep go, and when all were used, the first quarter in the order of their paths.
// A drop takes the folder and all below it; an entry found by a walk that began before a drop is not
// kept, since the walk may have passed through the dropped folder.
class FolderCache {
 public:
  explicit FolderCache(std::size_t bound) : bound_(bound) {}

  // The folder kept under `key`, or null; `epoch` is what keep() is to be given for folders found from
  // here on.
  FolderPtr find(const std::string& key, std::uint64_t& epoch) const;
  void keep(const std::string& key, FolderPtr folder, std::uint64_t epoch);
  // The folder `key` and every folder below it.
  void drop_tree(const std::string& key);

  std::size_t size() const;
  std::size_t bound() const { return bound_; }

 private:
  struct Slot {
    FolderPtr folder;
    mutable std::atomic<bool> used{false};
  };
  void sweep();

  const std::size_t bound_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Slot> slots_;
  std::uint64_t epoch_ = 0;
};

// At most this many folder descriptors are kept: a quarter of what the process may open, so that open
// files always have room, and no more than 4096.
std::size_t default_folder_bound();

// Names of the folders by their folded spelling. A name found here is checked by the status read of it
// (which the caller needs anyway): one gone behind our back has the names read again. A name not found
// here is believed while the folder's change time is the one seen when the names were read. The drive's
// own changes keep the table up to date (changed()).
class FolderNames {
 public:
  // The on-disk name in folder `dirfd` (identity `key`) that folds like `name`; empty when there is
  // none. When the entry's status was read to check the answer, it is in *found and *have_found is set.
  // A folder that was removed (behind our back: its descriptor outlived it) has no names and sets
  // *folder_gone.
  IfsError find(int dirfd, const FileKey& key, std::string_view name, std::string& actual,
                struct stat* found = nullptr, bool* have_found = nullptr, bool* folder_gone = nullptr);
  // A name of the folder went (removed) or came (added) through the drive.
  void changed(int dirfd, const FileKey& key, const std::string* removed, const std::string* added);
  // The folder itself went: its names go with it.
  void forget(const FileKey& key);
  // Folders whose names are kept now.
  std::size_t size();

 private:
  struct DirNames {
    timespec mtime{};
    std::unordered_map<std::string, std::string> by_folded;
  };
  IfsError read(int dirfd, const FileKey& key, const struct stat& dst, std::string_view name,
                const std::string& folded, std::string& actual);

  // Every name resolved reads the table; only a folder's names read anew and the drive's own
  // changes write it.
  std::shared_mutex mu_;
  std::unordered_map<FileKey, DirNames, FileKeyHash> dirs_;
  // The drive's changes noted, counted by folder (folders share a count by their key's hash): names
  // read while a change of their folder was noted are not kept.
  static constexpr std::size_t kChangeCounts = 64;
  static std::size_t bucket_of(const FileKey& key) { return FileKeyHash()(key) % kChangeCounts; }
  std::array<std::uint64_t, kChangeCounts> changes_{};
};

}  // namespace acs::ifs
