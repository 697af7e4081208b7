// Readers that take no lock, and a writer that waits them out (see gate.h).
#include "acsentry/gate.h"

#include <thread>

namespace acsentry {

namespace {

std::atomic<std::uint32_t> next_stripe{0};
thread_local std::uint32_t my_stripe = kGateStripes;

}  // namespace

std::uint32_t thread_stripe() {
  if (my_stripe == kGateStripes)
    my_stripe = next_stripe.fetch_add(1, std::memory_order_relaxed) % kGateStripes;
  return my_stripe;
}

void reader_gate::wait_for_readers() {
  const std::uint32_t old_epoch = epoch_.value.fetch_add(1) & 1u;
  for (auto& s : stripes_) {
    while (s.inside[old_epoch].load() != 0) std::this_thread::yield();
  }
}

}  // namespace acsentry
