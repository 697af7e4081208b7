// Semaphores: one token is a lock under contention; a waiter blocks until a token is given.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/vxd/vxd.h"
#include "platform/vxd/vxd_host.h"

namespace {

TEST(Semaphore, OneTokenIsALockUnderContention) {
  SEMHANDLE lock = Create_Semaphore(1);
  ASSERT_NE(lock, nullptr);
  // A plain counter: ThreadSanitizer reports a race unless the semaphore orders the threads.
  long counter = 0;
  int inside = 0;
  std::atomic<int> overlaps{0};
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        Wait_Semaphore(lock, BLOCK_SVC_INTS);
        if (++inside != 1) overlaps.fetch_add(1);
        ++counter;
        --inside;
        Signal_Semaphore(lock);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
  EXPECT_EQ(overlaps.load(), 0);
  Destroy_Semaphore(lock);
}

TEST(Semaphore, WaiterBlocksUntilSignalled) {
  SEMHANDLE sem = Create_Semaphore(0);
  ASSERT_NE(sem, nullptr);
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    Wait_Semaphore(sem, BLOCK_SVC_INTS);
    passed.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(passed.load());
  Signal_Semaphore(sem);
  waiter.join();
  EXPECT_TRUE(passed.load());
  Destroy_Semaphore(sem);
}

TEST(Semaphore, TokensBoundTheThreadsInside) {
  SEMHANDLE sem = Create_Semaphore(3);
  ASSERT_NE(sem, nullptr);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Wait_Semaphore(sem, 0);
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        inside.fetch_sub(1);
        Signal_Semaphore(sem);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
  Destroy_Semaphore(sem);
}

TEST(Semaphore, HandOversBetweenSleepingThreadsAreNeverLost) {
  // Two threads hand a token back and forth through two empty semaphores, each sleeping until the
  // other signals: a lost wake-up would hang here.
  SEMHANDLE ping = Create_Semaphore(0);
  SEMHANDLE pong = Create_Semaphore(0);
  ASSERT_NE(ping, nullptr);
  ASSERT_NE(pong, nullptr);
  constexpr int kRounds = 20000;
  long turns = 0;  // plain: each hand-over must order the two threads' updates
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      Wait_Semaphore(ping, BLOCK_SVC_INTS);
      ++turns;
      Signal_Semaphore(pong);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    Signal_Semaphore(ping);
    Wait_Semaphore(pong, BLOCK_SVC_INTS);
    ++turns;
  }
  other.join();
  EXPECT_EQ(turns, 2L * kRounds);
  Destroy_Semaphore(ping);
  Destroy_Semaphore(pong);
}

TEST(Semaphore, CreationFailuresAndAccounting) {
  const long before = acs::vxd::outstanding(acs::vxd::Resource::semaphore);
  EXPECT_EQ(Create_Semaphore(-1), nullptr);
  acs::vxd::inject_failures(acs::vxd::Resource::semaphore, 1, 1);
  SEMHANDLE first = Create_Semaphore(1);
  SEMHANDLE second = Create_Semaphore(1);
  SEMHANDLE third = Create_Semaphore(1);
  acs::vxd::clear_injected_failures();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(acs::vxd::outstanding(acs::vxd::Resource::semaphore), before + 2);
  Destroy_Semaphore(first);
  Destroy_Semaphore(third);
  EXPECT_EQ(acs::vxd::outstanding(acs::vxd::Resource::semaphore), before);
  // A 0 handle is ignored everywhere.
  Wait_Semaphore(nullptr, 0);
  Signal_Semaphore(nullptr);
  Destroy_Semaphore(nullptr);
}

}  // namespace
