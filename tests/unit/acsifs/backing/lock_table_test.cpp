// Byte-range locks of one file: how a lock or an unlock splits, replaces and joins an owner's
// locks, and which locks of others conflict.
#include "acsifs/backing/lock_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace {

using acs::ifs::kToTheEnd;
using acs::ifs::LockTable;
using acs::ifs::range_end;

// Runs lock and unlock calls against a LockTable and checks what it then holds, which lock stands
// in the way of a new one, and how a start and a length become an end. The first test feeds lists
// of Op, built by lk and un, to a table in order, and show turns the result into one sorted text
// to compare. Ranges are half-open, and an owner is the pair of handle and number. The two ints
// are never read: their addresses tell the handles apart.
int handle_a, handle_b;  // two handles of the file
const void* const A = &handle_a;
const void* const B = &handle_b;
constexpr std::uint64_t E = kToTheEnd;

struct Op {
  bool unlock;
  const void* handle;
  std::uint64_t owner, start, end;
  // Means something for a lock only: un fills in false, and the replay does not pass it to unlock.
  bool shared;
};
Op lk(std::uint64_t owner, std::uint64_t start, std::uint64_t end, bool shared = false, const void* h = A) {
  return {false, h, owner, start, end, shared};
}
Op un(std::uint64_t owner, std::uint64_t start, std::uint64_t end, const void* h = A) {
  return {true, h, owner, start, end, false};
}

// The locks in order of handle, owner and start: "A1 w[0,10) " for owner 1's write lock on A.
std::string show(std::vector<LockTable::Lock> locks) {
  // Handles sort as 0 and 1, not by address, since the order of two separate objects' addresses is
  // not the test's to rely on.
  auto key = [](const LockTable::Lock& l) {
    return std::make_tuple(l.handle == A ? 0 : 1, l.owner, l.start);
  };
  // Sorting makes the expected texts independent of the order in which the table returns its
  // locks. The vector is a copy, so the table is untouched.
  std::sort(locks.begin(), locks.end(), [&](const auto& x, const auto& y) { return key(x) < key(y); });
  std::string s;
  for (const auto& l : locks)
    s += std::string(l.handle == A ? "A" : "B") + std::to_string(l.owner) + (l.shared ? " r[" : " w[") +
         std::to_string(l.start) + "," + (l.end == E ? std::string("end") : std::to_string(l.end)) + ") ";
  return s;
}

// In the split case, r[0,10) followed by w[3,5) leaves r[0,3) and r[5,10) around the write lock.
// Making [3,5) shared again touches both remainders, so the three become r[0,10) once more.
TEST(LockTable, LocksAndUnlocksSplitReplaceAndJoinAnOwnersLocks) {
  struct Case {
    const char* why;
    std::vector<Op> ops;
    std::string locks;  // what the table holds after them
  } cases[] = {
      {"one lock", {lk(1, 0, 10)}, "A1 w[0,10) "},
      {"an unlock in the middle splits a lock", {lk(1, 0, 10), un(1, 3, 5)}, "A1 w[0,3) A1 w[5,10) "},
      {"an unlock over one end cuts it", {lk(1, 0, 10), un(1, 5, 20)}, "A1 w[0,5) "},
      {"an unlock over the start cuts it", {lk(1, 5, 10), un(1, 0, 7)}, "A1 w[7,10) "},
      {"an unlock over all of it removes it", {lk(1, 5, 10), un(1, 0, E)}, ""},
      {"an unlock of nothing held changes nothing",
       {lk(1, 5, 10), un(1, 10, 20), un(1, 0, 5)},
       "A1 w[5,10) "},
      {"an unlock takes out several locks and their parts",
       {lk(1, 0, 2), lk(1, 4, 6, true), lk(1, 8, 10), un(1, 1, 9)},
       "A1 w[0,1) A1 w[9,10) "},
      {"touching locks of one kind join", {lk(1, 0, 5), lk(1, 5, 10)}, "A1 w[0,10) "},
      {"overlapping locks of one kind join", {lk(1, 0, 6), lk(1, 4, 10)}, "A1 w[0,10) "},
      {"a lock between two joins all three",
       {lk(1, 0, 3, true), lk(1, 6, 9, true), lk(1, 3, 6, true)},
       "A1 r[0,9) "},
      {"locks with a gap stay apart", {lk(1, 0, 3), lk(1, 4, 6)}, "A1 w[0,3) A1 w[4,6) "},
      {"a lock of another kind in the middle splits the old one",
       {lk(1, 0, 10, true), lk(1, 3, 5)},
       "A1 r[0,3) A1 w[3,5) A1 r[5,10) "},
      {"and made shared again, it joins again",
       {lk(1, 0, 10, true), lk(1, 3, 5), lk(1, 3, 5, true)},
       "A1 r[0,10) "},
      {"a lock over another kind's lock replaces it", {lk(1, 2, 4, true), lk(1, 0, 10)}, "A1 w[0,10) "},
      {"to the end, then a part of it", {lk(1, 100, E), un(1, 200, 300)}, "A1 w[100,200) A1 w[300,end) "},
      {"to the end joins what touches it", {lk(1, 0, 100), lk(1, 100, E)}, "A1 w[0,end) "},
      {"other owners' locks are left alone",
       {lk(1, 0, 10, true), lk(2, 0, 10, true), un(1, 0, 10), lk(2, 10, 20, true)},
       "A2 r[0,20) "},
      {"the same owner on another handle is another owner",
       {lk(1, 0, 5, true), lk(1, 5, 10, true, B), un(1, 0, 10, B)},
       "A1 r[0,5) "},
  };
  for (const auto& c : cases) {
    // A new table for each case, so that no lock of one row can join or split those of the next.
    LockTable t;
    for (const Op& op : c.ops) {
      if (op.unlock)
        t.unlock(op.handle, op.owner, op.start, op.end);
      else
        t.lock(op.handle, op.owner, op.start, op.end, op.shared);
    }
    EXPECT_EQ(show(t.locks()), c.locks) << c.why;
  }
}

// Two locks conflict when their owners differ, their ranges overlap and at least one is a write
// lock. The range [25, end) overlaps the reads of both owner 2 and owner 3, and the row expects
// owner 2's to be the one returned.
TEST(LockTable, ConflictsAreOtherOwnersOverlappingLocksNotBothShared) {
  LockTable t;
  t.lock(A, 1, 10, 20, false);  // owner 1: write [10, 20)
  t.lock(A, 2, 30, 40, true);   // owner 2: read [30, 40)
  t.lock(A, 3, 30, 35, true);   // owner 3: read [30, 35)
  struct Case {
    const char* why;
    const void* handle;
    std::uint64_t owner, start, end;
    bool shared;
    // 0 is free to mean none because the owners here are numbered from 1.
    int conflict_owner;  // 0: none
  } cases[] = {
      {"its own lock never conflicts", A, 1, 10, 20, false, 0},
      {"a write lock over another's write lock", A, 4, 15, 16, false, 1},
      {"a read lock over another's write lock", A, 4, 15, 16, true, 1},
      {"touching is not overlapping", A, 4, 20, 30, false, 0},
      {"ending where the lock starts", A, 4, 0, 10, false, 0},
      {"read locks share", A, 4, 30, 40, true, 0},
      {"a write lock over read locks", A, 4, 36, 37, false, 2},
      {"to the end reaches every lock after it", A, 4, 25, E, false, 2},
      {"owner 1 on another handle is another owner", B, 1, 10, 11, true, 1},
      {"owner 2 may not write over owner 3's read", A, 2, 30, 31, false, 3},
  };
  for (const auto& c : cases) {
    const LockTable::Lock* l = t.conflict(c.handle, c.owner, c.start, c.end, c.shared);
    EXPECT_EQ(l == nullptr ? 0 : static_cast<int>(l->owner), c.conflict_owner) << c.why;
  }
  // Removes only owner 2's locks, so owner 3's read of the same bytes must survive. This comes
  // before drop_handle, which takes the locks left on A whatever their owner.
  t.drop_owner(A, 2);
  EXPECT_EQ(show(t.locks()), "A1 w[10,20) A3 r[30,35) ") << "a closed descriptor's locks go";
  t.drop_handle(A);
  EXPECT_TRUE(t.empty()) << "the final close takes every lock of the handle";
}

TEST(LockTable, RangeEnds) {
  EXPECT_EQ(range_end(5, 10), 15u);
  EXPECT_EQ(range_end(5, 0), E) << "length 0 reaches to the end";
  // Plain addition would wrap round to 3, an end below the start, and such a range would overlap
  // nothing.
  EXPECT_EQ(range_end(UINT64_MAX - 1, 5), E) << "a range past the largest position reaches to the end";
}

}  // namespace
