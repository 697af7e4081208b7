/*
 * Keeps one file's byte-range locks in a flat, unsorted list. Both locking and unlocking first cut
 * the range out of the owner's own locks, so the locks of one owner on one handle never overlap
 * each other. Locking then merges touching pieces of the same kind. Conflicts are only reported by
 * conflict(), and lock() does not test for them.
 */
#include "acsifs/backing/lock_table.h"

#include <algorithm>

namespace acs::ifs {

namespace {

bool mine(const LockTable::Lock& l, const void* handle, std::uint64_t owner) {
  return l.handle == handle && l.owner == owner;
}

// Ends are exclusive, so [0,10) and [10,20) touch without overlapping.
bool overlaps(const LockTable::Lock& l, std::uint64_t start, std::uint64_t end) {
  return l.start < end && start < l.end;
}

}  // namespace

const LockTable::Lock* LockTable::conflict(const void* handle, std::uint64_t owner, std::uint64_t start,
                                           std::uint64_t end, bool shared) const {
  for (const Lock& l : locks_)
    if (!mine(l, handle, owner) && overlaps(l, start, end) && !(l.shared && shared)) return &l;
  return nullptr;
}

void LockTable::carve(const void* handle, std::uint64_t owner, std::uint64_t start, std::uint64_t end) {
  std::vector<Lock> kept;
  // Since an owner's locks are disjoint, at most one can reach past both ends of the range and
  // split, which adds one entry.
  kept.reserve(locks_.size() + 1);
  for (const Lock& l : locks_) {
    if (!mine(l, handle, owner) || !overlaps(l, start, end)) {
      kept.push_back(l);
      continue;
    }
    // Carving [40,60) out of [0,100) leaves [0,40) here and [60,100) from the next line.
    if (l.start < start) kept.push_back({l.handle, l.owner, l.start, start, l.shared});
    if (end < l.end) kept.push_back({l.handle, l.owner, end, l.end, l.shared});
  }
  locks_ = std::move(kept);
}

void LockTable::lock(const void* handle, std::uint64_t owner, std::uint64_t start, std::uint64_t end,
                     bool shared) {
  carve(handle, owner, start, end);
  // What is left of the owner's locks of the same kind and touches the range joins it.
  Lock joined{handle, owner, start, end, shared};
  // After the carve none of the owner's locks overlaps the range, so comparing ends is enough:
  // [0,10) and a new [10,20) become [0,20).
  std::erase_if(locks_, [&](const Lock& l) {
    if (!mine(l, handle, owner) || l.shared != shared || (l.end != start && l.start != end)) return false;
    joined.start = std::min(joined.start, l.start);
    joined.end = std::max(joined.end, l.end);
    return true;
  });
  locks_.push_back(joined);
}

void LockTable::unlock(const void* handle, std::uint64_t owner, std::uint64_t start, std::uint64_t end) {
  carve(handle, owner, start, end);
}

void LockTable::drop_owner(const void* handle, std::uint64_t owner) {
  std::erase_if(locks_, [&](const Lock& l) { return mine(l, handle, owner); });
}

void LockTable::drop_handle(const void* handle) {
  std::erase_if(locks_, [&](const Lock& l) { return l.handle == handle; });
}

}  // namespace acs::ifs
