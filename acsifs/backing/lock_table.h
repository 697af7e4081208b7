// The byte-range locks of one file, among the owners of its open handles.
//
// A lock belongs to an owner on a handle (the kernel's lock owner of a descriptor, and the handle it
// came through). Locks of one owner follow POSIX: a new lock replaces the owner's own locks over its
// range, an unlock carves its range out of them (splitting a lock that reaches past either end), and
// touching or overlapping locks of the same kind become one. Two locks conflict when their ranges
// overlap, they belong to different owners, and not both are shared. Not thread-safe: the file
// system beneath holds its files' lock while it uses a table.
#pragma once

#include <cstdint>
#include <vector>

namespace acs::ifs {

// The end (exclusive) of a range of len bytes from pos; a length of 0 (or one that runs past the
// largest position) reaches to the end of any file.
constexpr std::uint64_t kToTheEnd = UINT64_MAX;
constexpr std::uint64_t range_end(std::uint64_t pos, std::uint64_t len) {
  return len == 0 || pos + len < pos ? kToTheEnd : pos + len;
}

class LockTable {
 public:
  struct Lock {
    const void* handle;
    std::uint64_t owner;
    std::uint64_t start, end;  // end exclusive; kToTheEnd for "to the end"
    bool shared;
    friend bool operator==(const Lock&, const Lock&) = default;
  };

  // The first lock of another owner that conflicts with a lock of the kind over [start, end);
  // nullptr when there is none.
  const Lock* conflict(const void* handle, std::uint64_t owner, std::uint64_t start, std::uint64_t end,
                       bool shared) const;
  // Gives the owner a lock of the kind over [start, end) (the caller tested for conflicts first).
  void lock(const void* handle, std::uint64_t owner, std::uint64_t start, std::uint64_t end, bool shared);
  // Takes [start, end) out of the owner's locks.
  void unlock(const void* handle, std::uint64_t owner, std::uint64_t start, std::uint64_t end);
  // Drops every lock of the owner on the handle (a descriptor closed), or of the handle.
  void drop_owner(const void* handle, std::uint64_t owner);
  void drop_handle(const void* handle);

  bool empty() const { return locks_.empty(); }
  const std::vector<Lock>& locks() const { return locks_; }

 private:
  // Carves [start, end) out of the owner's locks.
  void carve(const void* handle, std::uint64_t owner, std::uint64_t start, std::uint64_t end);
  std::vector<Lock> locks_;
};

}  // namespace acs::ifs
