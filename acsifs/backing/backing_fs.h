// The file system beneath drive A:: a FAT-like file system kept in a backing folder.
//
// - Names are found without regard to the case of the letters a to z, and keep the case they were
//   created with. Only plain files and folders are seen; names a FAT long name cannot hold (control
//   characters, \ / : * ? " < > |) or that Windows-1251 cannot spell are neither shown nor created.
// - DOS attributes (read-only, hidden, system, archive; the folder bit comes from the entry's kind)
//   live in the extended attribute user.DOSATTRIB as the text "0x%x" (dos_attrib.h), or in FAT's own
//   attribute bits when the backing folder is on a FAT file system. A file system that stores
//   neither (exFAT through exfat-fuse, FAT through fusefat) has them kept in memory, by path, for
//   the life of the drive: they are lost when the drive goes. A file without the attribute,
//   or with a text that is not one, counts as archive, a folder as nothing. Read-only files refuse
//   writing opens, truncation and deletion.
// - Finds follow DOS: hidden, system and folder entries are found only when the attribute word asks
//   for them; the pattern's * and ? match without regard to case, and *.* matches every name.
// - Open handles carry Windows share modes; a conflicting open, or a delete or rename of a held file,
//   fails with the sharing violation (32). So does a rename or removal of a folder with a held file
//   anywhere below it, for every process but the file's holder (the one that opened the handle
//   whose share mode holds it): a file is held where it is, and moving its folder would take it
//   out from under its hold.
// - A rename replaces an existing entry only when asked to, and then only a file that is not held or
//   read-only, by another file, in one step; otherwise it fails with 183, as on DOS.
//
// - A path is resolved from its folder, found before and kept open (an O_PATH descriptor, a bounded
//   number of them), and from the names read of that folder; a rename or removal of a folder
//   through the drive drops what was kept of it and below it. A change made directly in the backing
//   folder while the drive is served is not followed at once (as for passthrough_hp without
//   --nocache): a name made there shows when the folder's change time moved, a name or folder
//   removed there when it is next found missing. Every name is opened without following links and
//   no path goes through "..", so a link put there leads nowhere; a kept folder moved out of the
//   backing folder by hand is still reached by its old path until it is let go.
//
// Every operation answers an IFS error code (ifs_errors.h), err::ok for success. Paths are lists of names
// in UTF-8, as the caller spelled them; the root folder is the empty list. All operations are safe to
// call from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <time.h>

#include "acsifs/backing/dos_attrib.h"
#include "acsifs/backing/ifs_errors.h"

namespace acs::ifs {

// Open access (the low bits of the open's sub-kind byte).
inline constexpr int access_read = 0;
inline constexpr int access_write = 1;
inline constexpr int access_read_write = 2;

// Open action flags (the DOS extended open): what to do when the file exists (low nibble: 0 fail,
// 1 open it, 2 empty it) and when it does not (0x10: create it).
inline constexpr std::uint16_t action_open_existing = 0x01;
inline constexpr std::uint16_t action_replace_existing = 0x02;
inline constexpr std::uint16_t action_create_new = 0x10;

using Path = std::vector<std::string>;

// A process, as the file system tells them apart: the holder of a handle is the process that
// opened it. The zero one is no process (and holds nothing against anyone).
struct ProcessKey {
  std::int32_t pid = 0;
  std::uint64_t start_time = 0;  // tells apart two processes that had the same pid
  friend bool operator==(const ProcessKey&, const ProcessKey&) = default;
};

struct FileInfo {
  std::uint8_t attributes = 0;  // with dosattr::directory for a folder
  std::uint64_t size = 0;
  timespec atime{}, mtime{}, ctime{};
  // The entry's file number, the same for the whole life of the file whatever was asked before
  // (file_number), and its links: 0 for an open file whose name is gone, 2 and one for each
  // folder below for a folder, as the backing file system counts them.
  std::uint64_t number = 0;
  std::uint32_t links = 1;
  bool is_dir() const { return (attributes & dosattr::directory) != 0; }
};

struct FindEntry {
  std::string name;  // as stored, UTF-8
  FileInfo info;
};

struct DiskInfo {
  std::uint64_t block_size = 0, total_blocks = 0, free_blocks = 0, avail_blocks = 0;
  std::uint64_t total_files = 0, free_files = 0;
};

class OpenFile;

// One find: the names of the folder, taken when it starts; an entry's status and attributes are
// read when it is handed out, and only when the find needs them.
class FindHandle {
 public:
  FindHandle();
  ~FindHandle();
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  struct State;
  std::unique_ptr<State> state;
};

// The file number of a backing entry: its inode number where it lies on the backing folder's own
// device, else that number with the device folded into its top 16 bits (a folder mounted inside the
// backing folder), so that entries of two devices do not share a number.
std::uint64_t file_number(dev_t backing_device, dev_t device, ino_t inode);

// True when `name` may be the name of an entry: not empty, not . or .., at most 255 bytes, no control
// character or \ / : * ? " < > |, valid UTF-8 that Windows-1251 can spell.
bool valid_entry_name(std::string_view name);
// DOS pattern match (* and ?, case of a to z ignored; *.* and * match everything).
bool dos_match(std::string_view pattern, std::string_view name);

// Where DOS attributes are kept: as the backing file system allows (FAT's bits, user.DOSATTRIB, or
// in memory when it refuses extended attributes), or in memory whatever it allows.
enum class AttributeStore { found, memory };

class BackingFs {
 public:
  // Opens the backing folder; fails (with an IFS code) when it is not a folder we can read.
  // Keeps at most folder_bound folder descriptors (0: a quarter of the process's descriptor
  // limit, at most 4096).
  static IfsError create(const std::string& folder, std::unique_ptr<BackingFs>& out,
                         AttributeStore attributes = AttributeStore::found, std::size_t folder_bound = 0);
  ~BackingFs();
  BackingFs(const BackingFs&) = delete;
  BackingFs& operator=(const BackingFs&) = delete;

  bool on_fat() const;
  // The attributes are kept in memory only (see AttributeStore).
  bool attributes_in_memory() const;

  IfsError get_info(const Path& p, FileInfo& out);
  // Only whether the entry exists and is a folder: what resolving a name may reveal; and, when
  // size is given, a file's size (0 for a folder), when number is given, its file number.
  IfsError entry_kind(const Path& p, bool& is_dir, std::uint64_t* size = nullptr, std::uint64_t* number = nullptr);
  IfsError set_attributes(const Path& p, std::uint8_t attributes);
  // Either time may be null (left as it is).
  IfsError set_times(const Path& p, const timespec* atime, const timespec* mtime);

  struct Opened {
    std::shared_ptr<OpenFile> file;
    bool created = false;
    FileInfo info;
  };
  // With append, every write of the handle goes to the file's end. The opener holds the file
  // when the handle's share mode denies something.
  IfsError open(const Path& p, int access, std::uint32_t share, std::uint16_t action,
                std::uint8_t create_attributes, Opened& out, bool append = false, ProcessKey opener = {});
  IfsError read(OpenFile& f, std::uint64_t pos, void* buf, std::size_t len, std::size_t& done);
  // The descriptor a read of the handle takes its bytes from, for a caller that moves them on
  // itself (by splice); fails as read does on a handle that may not be read. The descriptor
  // stays the handle's: it is valid until the handle's final close.
  IfsError read_source(OpenFile& f, int& fd);
  // A write of length 0 sets the file's end at pos.
  IfsError write(OpenFile& f, std::uint64_t pos, const void* buf, std::size_t len, std::size_t& done);
  IfsError commit(OpenFile& f, bool data_only);
  // Changes the share mode of a handle; fails with 32 when another handle has an access it denies.
  IfsError set_share(OpenFile& f, std::uint32_t share);
  // Close of one descriptor (final false: releases the locks of lock_owner) or the final close
  // (releases all of the handle's locks, its share mode and the file).
  IfsError close(OpenFile& f, bool final, std::uint64_t lock_owner);
  // The size, times and attributes of an open file.
  FileInfo handle_info(OpenFile& f, IfsError& error);
  const Path& handle_path(const OpenFile& f) const;

  // Byte-range locks among handles (len 0 means to the end of any file). A lock that conflicts with
  // another owner's fails with 33, or waits while `wait` is set until it can be had or `cancelled`
  // answers true (then 33).
  IfsError lock(OpenFile& f, std::uint64_t owner, std::uint64_t pos, std::uint64_t len, bool shared,
                bool wait, const std::function<bool()>& cancelled);
  IfsError unlock(OpenFile& f, std::uint64_t owner, std::uint64_t pos, std::uint64_t len);
  // Finds a lock of another owner that conflicts; true and its range when there is one.
  bool test_lock(OpenFile& f, std::uint64_t owner, std::uint64_t& pos, std::uint64_t& len, bool& shared,
                 bool want_shared);

  // With check_only, the file is left where it is: the answer says whether it could be removed now.
  IfsError remove(const Path& p, bool check_only = false);
  // With number, the new folder's file number.
  IfsError make_dir(const Path& p, std::uint64_t* number = nullptr);
  // `by` is the process that asks: 32 when a file below the folder is held by another.
  IfsError remove_dir(const Path& p, ProcessKey by = {});
  // With replace, an existing file `to` is replaced by the file `from` (keeping the spelling of the
  // name it replaces): 5 when it is read-only, 32 when it is held, 183 when either is a folder.
  // A folder `from` with a file below it that another process than `by` holds: 32.
  IfsError rename(const Path& from, const Path& to, bool replace = false, ProcessKey by = {});
  IfsError disk_info(DiskInfo& out);
  // Writes everything of the backing file system to its disk.
  IfsError flush_volume();

  // A find in folder `dir` for names matching `pattern` with attribute word `attr`. On success the
  // first entry is in `first`. When nothing matches the answer is 18 (no more files) and `out` still
  // holds a handle, which the caller closes like any other. With names_only the entries carry their
  // name and the folder bit only (a listing needs no more), and an entry's attributes are read only
  // when the attribute word leaves out hidden or system entries. With folder_numbers, the file
  // numbers of the folder and of its parent (the root's own for the root) go to its two places.
  IfsError find_open(const Path& dir, std::string_view pattern, std::uint8_t attr,
                     std::unique_ptr<FindHandle>& out, FindEntry& first, bool names_only = false,
                     std::uint64_t* folder_numbers = nullptr);
  IfsError find_next(FindHandle& h, FindEntry& next);

  // Folders whose names are kept now (read once to find names without regard to case).
  std::size_t folders_with_names();
  // Folders kept open to resolve the paths below them, and how many may be.
  std::size_t folders_open() const;
  std::size_t folder_bound() const;

 private:
  BackingFs() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace acs::ifs
