// Counting semaphores on a pthread mutex and condition variable.
#include <pthread.h>

#include <new>

#include "platform/vxd/internal.h"
#include "platform/vxd/vxd.h"

struct vxd_semaphore {
  pthread_mutex_t lock;
  pthread_cond_t available;
  int32_t tokens;
  int32_t waiting;  // threads blocked in Wait_Semaphore: only then does a signal wake anyone
};

using acs::vxd::Resource;
namespace internal = acs::vxd::internal;

extern "C" SEMHANDLE Create_Semaphore(int32_t tokens) {
  if (tokens < 0 || internal::should_fail(Resource::semaphore)) return nullptr;
  auto* sem = new (std::nothrow) vxd_semaphore;
  if (sem == nullptr) return nullptr;
  if (pthread_mutex_init(&sem->lock, nullptr) != 0) {
    delete sem;
    return nullptr;
  }
  if (pthread_cond_init(&sem->available, nullptr) != 0) {
    pthread_mutex_destroy(&sem->lock);
    delete sem;
    return nullptr;
  }
  sem->tokens = tokens;
  sem->waiting = 0;
  internal::account(Resource::semaphore, +1);
  return sem;
}

extern "C" void Wait_Semaphore(SEMHANDLE sem, uint32_t /*flags*/) {
  if (sem == nullptr) return;
  pthread_mutex_lock(&sem->lock);
  if (sem->tokens <= 0) {
    ++sem->waiting;
    while (sem->tokens <= 0) pthread_cond_wait(&sem->available, &sem->lock);
    --sem->waiting;
  }
  --sem->tokens;
  pthread_mutex_unlock(&sem->lock);
}

extern "C" void Signal_Semaphore(SEMHANDLE sem) {
  if (sem == nullptr) return;
  pthread_mutex_lock(&sem->lock);
  ++sem->tokens;
  if (sem->waiting > 0) pthread_cond_signal(&sem->available);
  pthread_mutex_unlock(&sem->lock);
}

extern "C" void Destroy_Semaphore(SEMHANDLE sem) {
  if (sem == nullptr) return;
  pthread_cond_destroy(&sem->available);
  pthread_mutex_destroy(&sem->lock);
  delete sem;
  internal::account(Resource::semaphore, -1);
}
