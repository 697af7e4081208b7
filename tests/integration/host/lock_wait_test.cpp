// Locks taken with waiting on a real mount served by the front end in this process, with fewer
// workers than waiting programs: the drive goes on answering every other call, and the holder's
// unlock grants the waiters one after the other.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "acsifs/manager/ifsmgr.h"
#include "mount_fixture.h"
#include "platform/vxd/ifs.h"

namespace acs::test {
namespace {

// A hook that counts the lock calls of drive A: under way, so a test knows when its waiters are
// waiting in the host (and not still on their way to it).
std::mutex g_mu;
std::condition_variable g_cv;
int g_locking = 0;
std::atomic<ppIFSFileHookFunc> g_prev{nullptr};

int counting_hook(pIFSFunc fsd, int fn, int drive, int rk, int cp, pioreq pir) {
  ppIFSFileHookFunc p;
  while ((p = g_prev.load(std::memory_order_acquire)) == nullptr) std::this_thread::yield();
  const bool counted = drive == 1 && fn == IFSFN_FILELOCKS && pir->ir_flags == LOCK_REGION;
  if (counted) {
    std::lock_guard g(g_mu);
    ++g_locking;
    g_cv.notify_all();
  }
  int r = (*p)(fsd, fn, drive, rk, cp, pir);
  if (counted) {
    std::lock_guard g(g_mu);
    --g_locking;
    g_cv.notify_all();
  }
  return r;
}

class LockWaitTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (IsSkipped()) return;
    g_prev = nullptr;
    ppIFSFileHookFunc p = acs::ifs::install_hook(counting_hook);
    ASSERT_NE(p, nullptr);
    g_prev.store(p, std::memory_order_release);
    hooked_ = true;
  }
  void TearDown() override {
    if (hooked_) acs::ifs::remove_hook(counting_hook);
    hooked_ = false;
    MountTest::TearDown();
  }
  static void wait_for_locking(int n) {
    std::unique_lock g(g_mu);
    g_cv.wait(g, [n] { return g_locking == n; });
  }
  bool hooked_ = false;
};

// Each kind of lock that waits: flock, and a POSIX lock with F_SETLKW.
struct WaitCase {
  const char* what;
  int (*lock)(int fd, bool exclusive);  // waits; 0 when granted
  int (*unlock)(int fd);
};

int posix_lock(int fd, short type, int cmd) {
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  return fcntl(fd, cmd, &lk);
}

const WaitCase kWaitCases[] = {
    {"flock", [](int fd, bool ex) { return ::flock(fd, ex ? LOCK_EX : LOCK_SH); },
     [](int fd) { return ::flock(fd, LOCK_UN); }},
    {"F_OFD_SETLKW", [](int fd, bool ex) { return posix_lock(fd, ex ? F_WRLCK : F_RDLCK, F_OFD_SETLKW); },
     [](int fd) { return posix_lock(fd, F_UNLCK, F_OFD_SETLK); }},
};

TEST_F(LockWaitTest, WaitersBeyondTheWorkersLeaveTheDriveAnsweringAndAreGrantedInTurn) {
  max_threads_ = 2;
  write_backing("F.TXT", "held");
  mount();
  for (const WaitCase& c : kWaitCases) {
    SCOPED_TRACE(c.what);
    const int holder = open(m("F.TXT").c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(c.lock(holder, true), 0);

    // More waiters than the mount has workers, each on an open file of its own.
    constexpr int kWaiters = 4;
    std::atomic<int> granted{0}, together{0}, most_together{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&] {
        const int fd = open(m("F.TXT").c_str(), O_RDWR);
        if (fd < 0) return;
        if (c.lock(fd, true) == 0) {
          int now = ++together;
          int seen = most_together.load();
          while (now > seen && !most_together.compare_exchange_weak(seen, now)) {
          }
          ++granted;
          --together;
          c.unlock(fd);
        }
        close(fd);
      });
    }
    wait_for_locking(kWaiters);

    // Every waiter waits in the host; the drive still answers.
    struct stat st;
    EXPECT_EQ(stat(m("F.TXT").c_str(), &st), 0);
    EXPECT_EQ(read_backing("F.TXT"), "held");
    const int other = open(m("OTHER.TXT").c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(other, 0);
    if (other >= 0) close(other);
    EXPECT_EQ(granted.load(), 0);

    // The holder lets go: each waiter has the lock in turn, never two at once.
    EXPECT_EQ(c.unlock(holder), 0);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(granted.load(), kWaiters);
    EXPECT_EQ(most_together.load(), 1);
    close(holder);
    unlink(m("OTHER.TXT").c_str());
  }
}

TEST_F(LockWaitTest, AWaiterThatGivesUpIsAnsweredAndTheOthersAreStillGranted) {
  // A signal with a handler and no restart ends a wait with EINTR, as for a program that gives up.
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &before), 0);
  max_threads_ = 2;
  write_backing("F.TXT", "held");
  mount();
  const int holder = open(m("F.TXT").c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  constexpr int kWaiters = 3;
  std::atomic<int> granted{0}, refused{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      const int fd = open(m("F.TXT").c_str(), O_RDWR);
      if (fd < 0) return;
      if (::flock(fd, LOCK_EX) == 0) {
        ++granted;
        ::flock(fd, LOCK_UN);
      } else {
        ++refused;
      }
      close(fd);
    });
  }
  wait_for_locking(kWaiters);
  pthread_kill(waiters[0].native_handle(), SIGUSR1);
  waiters[0].join();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(granted.load(), 0);
  wait_for_locking(kWaiters - 1);  // its wait in the host has ended too

  EXPECT_EQ(::flock(holder, LOCK_UN), 0);
  for (std::size_t i = 1; i < waiters.size(); ++i) waiters[i].join();
  EXPECT_EQ(granted.load(), kWaiters - 1);
  close(holder);
  sigaction(SIGUSR1, &before, nullptr);
}

}  // namespace
}  // namespace acs::test
