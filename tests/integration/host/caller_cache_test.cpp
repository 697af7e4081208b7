// The process behind a request, as the front end names it: the same answers as asking /proc each
// time, for threads, programs started by exec, threads that ended and thread ids given again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "acsifs/fuse/caller_cache.h"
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

// Whether the process waits in the system call sleep makes (clock_nanosleep, or nanosleep).
bool sleeps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return (in >> number) && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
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
  // Starts sleep in the child and waits until it runs: the exec has ended and the program sleeps
  // (the executable changes while the exec is still under way).
  bool exec_sleep() {
    if (write(go_[1], "x", 1) != 1) return false;
    for (int i = 0; i < 30000; ++i) {  // a minute at most
      if (exe_of(pid_).find("sleep") != std::string::npos && sleeps(pid_)) return true;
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

// The kernel's reports of ended threads, which the cache follows as root in the first process id
// namespace. The kernel sends a thread's report only after the thread's id is free, so a test that
// asks about an ended thread waits for that report first; without reports (the cache then reads
// /proc, where an ended thread is gone at once) there is nothing to wait for.
class ExitReports {
 public:
  ExitReports() {
    struct stat ns {};
    if (geteuid() != 0 || stat("/proc/self/ns/pid", &ns) != 0 || ns.st_ino != 0xEFFFFFFCu) return;
    fd_ = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const int room = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    alignas(nlmsghdr) char message[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(std::uint32_t))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(message);
    header->nlmsg_len = sizeof message;
    header->nlmsg_type = NLMSG_DONE;
    cn_msg connector{};
    connector.id.idx = CN_IDX_PROC;
    connector.id.val = CN_VAL_PROC;
    connector.len = sizeof(std::uint32_t);
    const std::uint32_t listen = PROC_CN_MCAST_LISTEN;
    std::memcpy(NLMSG_DATA(header), &connector, sizeof connector);
    std::memcpy(static_cast<char*>(NLMSG_DATA(header)) + sizeof connector, &listen, sizeof listen);
    listening_ = send(fd_, message, sizeof message, 0) == static_cast<ssize_t>(sizeof message);
  }
  ~ExitReports() {
    if (fd_ >= 0) close(fd_);
  }
  // Whether the kernel reported the end of the thread within a minute (true without reports).
  bool wait_for(pid_t tid) {
    if (!listening_) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    alignas(nlmsghdr) char buffer[16384];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0) {
        if (errno == ENOBUFS) return true;  // reports lost: the cache forgets every thread
        continue;
      }
      int left = static_cast<int>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
        proc_event event;
        std::memcpy(&event, static_cast<const char*>(NLMSG_DATA(h)) + sizeof(cn_msg), sizeof event);
        if (event.what == proc_event::PROC_EVENT_EXIT && event.event_data.exit.process_pid == tid) {
          return true;
        }
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool listening_ = false;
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
  ExitReports reports;
  CallerCache cache;
  Child child;
  ASSERT_TRUE(child.exec_sleep());
  const pid_t pid = child.pid();
  EXPECT_EQ(identify(cache, pid).name, "sleep");
  child.end();
  ASSERT_TRUE(reports.wait_for(pid)) << "the kernel reports the end of process " << pid;
  Answer a = identify(cache, pid);
  EXPECT_EQ(a.who, ProcessIdentity{});
  EXPECT_EQ(a.name, "");
  // A thread of this process that ended.
  pid_t tid = 0;
  std::thread([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    EXPECT_EQ(identify(cache, tid).name, "caller_cache_test");
  }).join();
  for (int i = 0; i < 60000 && access(("/proc/" + std::to_string(tid)).c_str(), F_OK) == 0; ++i) usleep(1000);
  ASSERT_TRUE(reports.wait_for(tid)) << "the kernel reports the end of thread " << tid;
  EXPECT_EQ(identify(cache, tid).who, ProcessIdentity{}) << "thread " << tid;
}

// The hard case: a new process of the same program gets the id of one that ended. It must be named
// as itself (its own start time), never as the one that had the id before. The test runs in a
// process id namespace of its own, with its own /proc, where no other program takes ids: the id of
// the ended process is given again for certain.
enum class Step {
  ok,
  private_mounts,
  mount_proc,
  first_runs,
  first_named,
  choose_next_id,
  same_id_again,
  second_runs,
  second_is_new,
  cache_names_new,
};

const char* what(Step s) {
  switch (s) {
    case Step::ok: return "all done";
    case Step::private_mounts: return "making the mounts private";
    case Step::mount_proc: return "mounting /proc of the namespace";
    case Step::first_runs: return "starting the first process";
    case Step::first_named: return "naming the first process";
    case Step::choose_next_id: return "writing ns_last_pid";
    case Step::same_id_again: return "getting the first process's id again";
    case Step::second_runs: return "starting the second process";
    case Step::second_is_new: return "the second process has its own start time";
    case Step::cache_names_new: return "the cache names the second process";
  }
  return "?";
}

// Clock ticks since boot, the unit of a process's start time.
std::uint64_t ticks_now() {
  timespec t;
  clock_gettime(CLOCK_BOOTTIME, &t);
  const auto hz = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(t.tv_sec) * hz + static_cast<std::uint64_t>(t.tv_nsec) * hz / 1000000000u;
}

// The scenario, as the first process of the namespace; answers the step that failed.
Step id_given_again_in_namespace() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Step::private_mounts;
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return Step::mount_proc;
  CallerCache cache;
  Child first;
  if (!first.exec_sleep()) return Step::first_runs;
  const pid_t pid = first.pid();
  const Answer old = identify(cache, pid);
  if (old.name != "sleep" || old.who.pid != pid) return Step::first_named;
  first.end();
  // The start times are in clock ticks: the next process starts in a later one.
  while (ticks_now() <= old.who.start_time + 1) usleep(1000);
  std::ofstream last("/proc/sys/kernel/ns_last_pid");
  if (!(last << pid - 1) || !last.flush()) return Step::choose_next_id;
  last.close();
  Child second;
  if (second.pid() != pid) return Step::same_id_again;
  if (!second.exec_sleep()) return Step::second_runs;
  const Answer now = query(pid);
  if (now.who.pid != pid || now.who.start_time == old.who.start_time) return Step::second_is_new;
  const Answer named = identify(cache, pid);
  if (named.who != now.who || named.name != now.name) return Step::cache_names_new;
  return Step::ok;
}

TEST(CallerCache, AThreadIdGivenToANewProcessNamesTheNewOne) {
  if (geteuid() != 0) GTEST_SKIP() << "a process id namespace of its own needs root";
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t outer = fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    // The child of this one is the first process of a new namespace, in a mount namespace of its
    // own for its /proc.
    Step s = Step::ok;
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      const int e = errno;
      (void)!write(report[1], &e, sizeof e);
      _exit(100);
    }
    const pid_t init = fork();
    if (init == 0) _exit(static_cast<int>(id_given_again_in_namespace()));
    int st = 0;
    if (init < 0 || waitpid(init, &st, 0) != init || !WIFEXITED(st)) _exit(101);
    s = static_cast<Step>(WEXITSTATUS(st));
    _exit(static_cast<int>(s));
  }
  close(report[1]);
  int st = 0;
  ASSERT_EQ(waitpid(outer, &st, 0), outer);
  int unshare_error = 0;
  const bool refused = read(report[0], &unshare_error, sizeof unshare_error) == sizeof unshare_error;
  close(report[0]);
  ASSERT_TRUE(WIFEXITED(st));
  if (refused) GTEST_SKIP() << "this machine gives no process id namespace: " << std::strerror(unshare_error);
  ASSERT_NE(WEXITSTATUS(st), 101) << "the namespace's first process did not end cleanly";
  EXPECT_EQ(static_cast<Step>(WEXITSTATUS(st)), Step::ok)
      << "failed at: " << what(static_cast<Step>(WEXITSTATUS(st)));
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

// A thread other than the first starts a program: the process keeps its id and takes the new
// program's name, and the thread's own id is gone.
TEST(CallerCache, AProgramStartedByAnotherThreadRenamesTheProcess) {
  int go[2], told[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::thread([&] {
      const pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
      if (write(told[1], &me, sizeof me) != sizeof me) _exit(126);
      char c;
      if (read(go[0], &c, 1) == 1) execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }).detach();
    pause();
    _exit(0);
  }
  close(go[0]);
  close(told[1]);
  // Made after the fork: the cache has a thread of its own, and the child starts one.
  CallerCache cache;
  pid_t thread_id = 0;
  ASSERT_EQ(read(told[0], &thread_id, sizeof thread_id), static_cast<ssize_t>(sizeof thread_id));
  const Answer before = identify(cache, pid);
  EXPECT_EQ(before.name, "caller_cache_test");
  EXPECT_EQ(identify(cache, thread_id).who, before.who) << "the thread, of the same process";
  ASSERT_EQ(write(go[1], "x", 1), 1);
  bool runs = false;
  for (int i = 0; i < 30000 && !runs; ++i) {  // a minute at most
    runs = exe_of(pid).find("sleep") != std::string::npos && sleeps(pid);
    if (!runs) usleep(2000);
  }
  ASSERT_TRUE(runs);
  const Answer after = identify(cache, pid);
  EXPECT_EQ(after.name, "sleep");
  EXPECT_EQ(after.who.pid, pid);
  for (int i = 0; i < 60000 && access(("/proc/" + std::to_string(thread_id)).c_str(), F_OK) == 0; ++i)
    usleep(1000);
  EXPECT_EQ(identify(cache, thread_id).who, ProcessIdentity{}) << "the thread that started it is gone";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(go[1]);
  close(told[0]);
}

TEST(CallerCache, FollowsTheKernelsProcessEventsAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "the process events need root";
  struct stat ns {};
  ASSERT_EQ(stat("/proc/self/ns/pid", &ns), 0);
  if (ns.st_ino != 0xEFFFFFFCu) GTEST_SKIP() << "not in the first process id namespace";
  CallerCache cache;
  EXPECT_TRUE(cache.follows_events());
}

}  // namespace
