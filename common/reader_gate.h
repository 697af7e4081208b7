// Readers that take no lock, and a writer that waits them out.
//
// A reader counts itself in for the time it looks at shared state (one atomic increment on a counter
// its thread seldom shares with another, in the current of two epochs) and out after. A writer,
// holding its own lock so that only one waits at a time, first makes its change visible (a new
// pointer, a closed flag), then turns the epoch and waits until every reader counted in under the
// old one has left: after that no reader still sees the state from before the change, so it may be
// freed or reused. Readers that come later count in under the new epoch and see the change.
//
// The driver's log and filters and the host's hook chain share this one gate. Every step is a
// sequentially consistent atomic operation: a reader that counts out and then reads a flag of the
// writer's, while the writer sets the flag and then reads the counters, never misses both.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace acs {

constexpr std::uint32_t kGateStripes = 32;

// The stripe the calling thread counts itself in on, the same in every gate; threads are given
// stripes in turn, so up to kGateStripes threads each have a line of their own.
inline std::uint32_t thread_stripe() {
  static std::atomic<std::uint32_t> next_stripe{0};
  thread_local std::uint32_t mine = kGateStripes;
  if (mine == kGateStripes) mine = next_stripe.fetch_add(1, std::memory_order_relaxed) % kGateStripes;
  return mine;
}

class reader_gate {
 public:
  // Counts the caller in; the answer goes to leave.
  std::atomic<std::uint32_t>* enter() {
    stripe& mine = stripes_[thread_stripe()];
    for (;;) {
      const std::uint32_t e = epoch_.value.load() & 1u;
      std::atomic<std::uint32_t>* counter = &mine.inside[e];
      counter->fetch_add(1);
      if ((epoch_.value.load() & 1u) == e) return counter;
      counter->fetch_sub(1);  // the epoch turned meanwhile: count in under the new one
    }
  }
  static void leave(std::atomic<std::uint32_t>* counter) { counter->fetch_sub(1); }

  // Turns the epoch and answers the old one, whose readers the writer then waits out (left).
  std::uint32_t turn() { return epoch_.value.fetch_add(1) & 1u; }

  // Whether every reader counted in under the old epoch has left, but for `own` of them that the
  // calling thread itself is still counted in as (a writer inside a reader's scope of its own).
  bool left(std::uint32_t old_epoch, std::uint32_t own = 0) const {
    const std::uint32_t me = thread_stripe();
    for (std::uint32_t i = 0; i < kGateStripes; ++i) {
      if (stripes_[i].inside[old_epoch].load() != (i == me ? own : 0u)) return false;
    }
    return true;
  }

  // Turns the epoch and waits until every reader counted in under the old one has left. Called by
  // one writer at a time (its lock held), for waits as short as a reader's look.
  void wait_for_readers() {
    const std::uint32_t old_epoch = turn();
    for (const auto& s : stripes_) {
      while (s.inside[old_epoch].load() != 0) std::this_thread::yield();
    }
  }

 private:
  struct alignas(64) stripe {
    std::atomic<std::uint32_t> inside[2] = {0, 0};
  };
  struct alignas(64) epoch_line {
    std::atomic<std::uint32_t> value{0};
  };
  stripe stripes_[kGateStripes];
  epoch_line epoch_;
};

// Counted in for the life of the scope.
class gate_pass {
 public:
  explicit gate_pass(reader_gate& gate) : counter_(gate.enter()) {}
  ~gate_pass() { reader_gate::leave(counter_); }
  gate_pass(const gate_pass&) = delete;
  gate_pass& operator=(const gate_pass&) = delete;

 private:
  std::atomic<std::uint32_t>* counter_;
};

}  // namespace acs
