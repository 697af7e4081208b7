// Fault injection and accounting of the services' resources.
#include <atomic>
#include <mutex>

#include "platform/vxd/internal.h"

namespace acs::vxd {
namespace {

constexpr int kKinds = 5;

struct Injection {
  std::atomic<int> count{0};  // failures still to come; read without the lock on the fast path
  int skip = 0;               // successes to let through first (under the lock)
};

std::mutex g_lock;
Injection g_injections[kKinds];
std::atomic<long> g_outstanding[kKinds];

int index_of(Resource kind) { return static_cast<int>(kind); }

}  // namespace

void inject_failures(Resource kind, int skip, int count) {
  std::lock_guard<std::mutex> hold(g_lock);
  Injection& inj = g_injections[index_of(kind)];
  inj.skip = skip < 0 ? 0 : skip;
  inj.count.store(count < 0 ? 0 : count);
}

void clear_injected_failures() {
  std::lock_guard<std::mutex> hold(g_lock);
  for (Injection& inj : g_injections) {
    inj.skip = 0;
    inj.count.store(0);
  }
}

long outstanding(Resource kind) { return g_outstanding[index_of(kind)].load(); }

namespace internal {

bool should_fail(Resource kind) {
  Injection& inj = g_injections[index_of(kind)];
  if (inj.count.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> hold(g_lock);
  if (inj.count.load() == 0) return false;
  if (inj.skip > 0) {
    --inj.skip;
    return false;
  }
  inj.count.fetch_sub(1);
  return true;
}

void account(Resource kind, long delta) { g_outstanding[index_of(kind)].fetch_add(delta); }

}  // namespace internal
}  // namespace acs::vxd
