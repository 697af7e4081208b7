// Counting semaphores on an atomic token count and a futex. A token is taken by a compare and swap
// when one is left, so a semaphore that no one else holds costs no system call and no shared lock;
// a thread that finds none spins briefly (a one-token semaphore guarding a short section is given
// back within that time) and then sleeps on the futex of the count. A release wakes a sleeper only
// when one is registered. The count is changed with acquire and release order, so a token handed from
// one thread to the next orders what the first did before the other's section, as a mutex does (and
// ThreadSanitizer sees it so).
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/vxd/internal.h"
#include "platform/vxd/vxd.h"

struct vxd_semaphore {
  std::atomic<int32_t> tokens{0};
  std::atomic<int32_t> sleepers{0};  // threads registered to sleep on tokens
};

using acs::vxd::Resource;
namespace internal = acs::vxd::internal;

namespace {

constexpr int kSpins = 200;

bool try_take(vxd_semaphore* sem) {
  int32_t t = sem->tokens.load(std::memory_order_relaxed);
  while (t > 0) {
    if (sem->tokens.compare_exchange_weak(t, t - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void futex_wait(std::atomic<int32_t>* word, int32_t expected) {
  syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_one(std::atomic<int32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

extern "C" SEMHANDLE Create_Semaphore(int32_t tokens) {
  if (tokens < 0 || internal::should_fail(Resource::semaphore)) return nullptr;
  auto* sem = new (std::nothrow) vxd_semaphore;
  if (sem == nullptr) return nullptr;
  sem->tokens.store(tokens, std::memory_order_relaxed);
  internal::account(Resource::semaphore, +1);
  return sem;
}

extern "C" void Wait_Semaphore(SEMHANDLE sem, uint32_t /*flags*/) {
  if (sem == nullptr) return;
  for (int i = 0; i < kSpins; ++i) {
    if (try_take(sem)) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // Registered before the count is read again: a release that comes after that read sees the
  // sleeper and wakes it, and one that came before left a token the read finds (or changed the
  // count, so the futex does not sleep).
  sem->sleepers.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    if (try_take(sem)) break;
    const int32_t seen = sem->tokens.load(std::memory_order_seq_cst);
    if (seen > 0) continue;
    futex_wait(&sem->tokens, seen);
  }
  sem->sleepers.fetch_sub(1, std::memory_order_relaxed);
}

extern "C" void Signal_Semaphore(SEMHANDLE sem) {
  if (sem == nullptr) return;
  sem->tokens.fetch_add(1, std::memory_order_seq_cst);
  if (sem->sleepers.load(std::memory_order_seq_cst) > 0) futex_wake_one(&sem->tokens);
}

extern "C" void Destroy_Semaphore(SEMHANDLE sem) {
  if (sem == nullptr) return;
  delete sem;
  internal::account(Resource::semaphore, -1);
}
