// The process behind a request, as the front end names it: the same answers as asking /proc each
// time, for threads, programs started by exec, threads that ended and thread ids given again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fuse_front.h"
#include "platform/vxd/vxd.h"
#include "platform/vxd/vxd_host.h"

namespace {

using acs::ifs::CallerCache;
using acs::vxd::ProcessIdentity;

struct Answer {
  ProcessIdentity who;
  std::string name;
};

Answer identify(CallerCache& cache, pid_t tid) {
  Answer a;
  char name[VXD_MODULE_NAME_ROOM];
  cache.identify(tid, a.who, name, sizeof name);
  a.name = name;
  return a;
}

Answer query(pid_t tid) {
  Answer a;
  char name[VXD_MODULE_NAME_ROOM];
  acs::vxd::query_process(tid, &a.who, name, sizeof name);
  a.name = name;
  return a;
}

std::string exe_of(pid_t pid) {
  char buf[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A child of this test that runs on as a copy of this program until it is told to start sleep in
// its place (exec), and ends when it is killed.
class Child {
 public:
  Child() {
    if (pipe2(go_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      char c;
      if (read(go_[0], &c, 1) == 1) execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(go_[0]);
  }
  ~Child() {
    close(go_[1]);
    end();
  }
  pid_t pid() const { return pid_; }
  // Starts sleep in the child and waits until it runs.
  bool exec_sleep() {
    if (write(go_[1], "x", 1) != 1) return false;
    for (int i = 0; i < 1000; ++i) {
      if (exe_of(pid_).find("sleep") != std::string::npos) return true;
      usleep(2000);
    }
    return false;
  }
  void end() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

void expect_same(const Answer& got, const Answer& want, const std::string& what) {
  EXPECT_EQ(got.who.pid, want.who.pid) << what;
  EXPECT_EQ(got.who.start_time, want.who.start_time) << what;
  EXPECT_EQ(got.name, want.name) << what;
}

TEST(CallerCache, AnswersAsTheProcessQueryForProcessesAndTheirThreads) {
  CallerCache cache;
  const Answer own = query(getpid());
  ASSERT_NE(own.who.pid, 0);
  ASSERT_EQ(own.name, "caller_cache_test");
  std::atomic<pid_t> thread_id{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    thread_id = static_cast<pid_t>(syscall(SYS_gettid));
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (thread_id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Child child;
  ASSERT_GT(child.pid(), 0);
  for (int round = 0; round < 3; ++round) {  // the first asks, the others know
    expect_same(identify(cache, getpid()), own, "this process, round " + std::to_string(round));
    expect_same(identify(cache, thread_id), own, "a thread of it, round " + std::to_string(round));
    expect_same(identify(cache, child.pid()), query(child.pid()), "a child, round " + std::to_string(round));
  }
  EXPECT_EQ(cache.size(), 3u);
  done = true;
  t.join();
  for (pid_t bad : {0, -1}) {
    Answer a = identify(cache, bad);
    EXPECT_EQ(a.who, ProcessIdentity{}) << bad;
    EXPECT_EQ(a.name, "") << bad;
  }
}

TEST(CallerCache, AProgramStartedInTheSameProcessIsNamedAnew) {
  CallerCache cache;
  Child child;
  Answer before = identify(cache, child.pid());
  EXPECT_EQ(before.name, "caller_cache_test");
  ASSERT_TRUE(child.exec_sleep());
  Answer after = identify(cache, child.pid());
  EXPECT_EQ(after.name, "sleep");
  EXPECT_EQ(after.who, before.who) << "the same process";
  expect_same(identify(cache, child.pid()), after, "known again");
}

TEST(CallerCache, AThreadThatEndedIsUnknown) {
  CallerCache cache;
  Child child;
  ASSERT_TRUE(child.exec_sleep());
  const pid_t pid = child.pid();
  EXPECT_EQ(identify(cache, pid).name, "sleep");
  child.end();
  Answer a = identify(cache, pid);
  EXPECT_EQ(a.who, ProcessIdentity{});
  EXPECT_EQ(a.name, "");
  // A thread of this process that ended.
  pid_t tid = 0;
  std::thread([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    EXPECT_EQ(identify(cache, tid).name, "caller_cache_test");
  }).join();
  for (int i = 0; i < 1000 && access(("/proc/" + std::to_string(tid)).c_str(), F_OK) == 0; ++i) usleep(1000);
  EXPECT_EQ(identify(cache, tid).who, ProcessIdentity{}) << "thread " << tid;
}

// The hard case: a new process of the same program gets the id of one that ended. It must be named
// as itself (its own start time), never as the one that had the id before.
TEST(CallerCache, AThreadIdGivenToANewProcessNamesTheNewOne) {
  if (geteuid() != 0) GTEST_SKIP() << "choosing the next process id needs root";
  CallerCache cache;
  Child first;
  ASSERT_TRUE(first.exec_sleep());
  const pid_t pid = first.pid();
  const Answer old = identify(cache, pid);
  ASSERT_EQ(old.name, "sleep");
  first.end();
  // The start times are in clock ticks; let the next process start in a later one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::unique_ptr<Child> second;
  for (int attempt = 0; attempt < 50 && !second; ++attempt) {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    if (!(last << pid - 1)) GTEST_SKIP() << "this machine does not let a test choose the next process id";
    last.close();
    auto c = std::make_unique<Child>();
    if (c->pid() == pid) second = std::move(c);  // else another program took the id first
  }
  if (!second) GTEST_SKIP() << "could not get process id " << pid << " again";
  ASSERT_TRUE(second->exec_sleep());
  const Answer now = query(pid);
  ASSERT_EQ(now.who.pid, pid);
  ASSERT_NE(now.who.start_time, old.who.start_time);
  expect_same(identify(cache, pid), now, "the new process of that id");
}

TEST(CallerCache, KeepsABoundedNumberOfThreads) {
  CallerCache cache;
  const std::size_t n = CallerCache::kRoom + 20;
  std::vector<pid_t> ids(n, 0);
  std::atomic<std::size_t> ready{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      ids[i] = static_cast<pid_t>(syscall(SYS_gettid));
      ++ready;
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  while (ready < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Answer own = query(getpid());
  for (int round = 0; round < 2; ++round)
    for (pid_t id : ids) {
      expect_same(identify(cache, id), own, "thread " + std::to_string(id));
      EXPECT_LE(cache.size(), CallerCache::kRoom);
    }
  done = true;
  for (auto& t : threads) t.join();
}

}  // namespace
