// acsifs as a child of a test: started in the foreground serving drive A:, waited for until it says
// it serves (READY=1 on a socket of the test's, as a service manager waits for it), and ended.
// Header only; the tests that use it link acs_posix.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/service_ready.h"

namespace acs::test {

// The readiness sockets of the hosts started and not yet waited for, by pid.
struct HostListeners {
  std::mutex mutex;
  std::map<pid_t, std::unique_ptr<posix::ReadinessListener>> by_pid;
  std::map<pid_t, std::string> failed;  // why a host has none
};
inline HostListeners& host_listeners() {
  static HostListeners listeners;
  return listeners;
}

// Starts `program` (acsifs) in the foreground as drive A:, serving `backing` at `mount` with the
// device socket `socket` and the driver's modules from `modules`, and the further options `extra`
// (such as "--open" for a drive that starts open, without the driver). What it prints is appended
// to `log`. With `ends_with_caller` the child is sent SIGTERM when the thread that started it
// ends, so a test that dies leaves no host behind (not for a host started from a thread that ends
// before the test is done with it). Answers the child's pid.
inline pid_t start_acsifs(const char* program, const std::filesystem::path& socket,
                          const std::string& modules, const std::filesystem::path& backing,
                          const std::filesystem::path& mount, const std::filesystem::path& log,
                          bool ends_with_caller = false, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {program,          "--foreground",  "--drive",        "A",
                                   "--socket",       socket.string(), "--modules",      modules,
                                   backing.string(), mount.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its word comes to a socket beside the log.
  static std::atomic<int> started{0};
  auto listener = std::make_unique<posix::ReadinessListener>();
  const std::string notify =
      (log.parent_path() / ("acsifs-" + std::to_string(getpid()) + "-" + std::to_string(started++) + ".notify"))
          .string();
  std::string why;
  if (!listener->open(notify, &why)) listener.reset();
  const pid_t pid = fork();
  if (pid == 0) {
    if (listener) setenv("NOTIFY_SOCKET", notify.c_str(), 1);
    if (ends_with_caller) prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(program, argv.data());
    _exit(127);
  }
  if (pid > 0) {
    std::lock_guard lock(host_listeners().mutex);
    if (listener)
      host_listeners().by_pid[pid] = std::move(listener);
    else
      host_listeners().failed[pid] = why;
  }
  return pid;
}

// Waits, for at most `within`, until the host started by start_acsifs says READY=1, then checks
// that `up()` holds. Empty when it did; otherwise why not. A child that ended meanwhile is reaped
// and `pid` becomes -1.
inline std::string wait_until_up(pid_t& pid, const std::function<bool()>& up,
                                 std::chrono::seconds within = std::chrono::seconds(120)) {
  std::unique_ptr<posix::ReadinessListener> listener;
  {
    std::lock_guard lock(host_listeners().mutex);
    auto it = host_listeners().by_pid.find(pid);
    if (it == host_listeners().by_pid.end()) {
      const auto failed = host_listeners().failed.find(pid);
      return failed != host_listeners().failed.end() ? "no socket for acsifs's word: " + failed->second
                                                     : "acsifs was not started by start_acsifs";
    }
    listener = std::move(it->second);
    host_listeners().by_pid.erase(it);
  }
  switch (listener->wait_ready(pid, within)) {
    case posix::ReadinessListener::Outcome::ready:
      return up() ? std::string() : "acsifs said READY=1, but its drive or its socket is not up";
    case posix::ReadinessListener::Outcome::ended: {
      int status = 0;
      waitpid(pid, &status, 0);
      pid = -1;
      return "acsifs ended at start, status " + std::to_string(status);
    }
    case posix::ReadinessListener::Outcome::timed_out: break;
  }
  return "acsifs did not say READY=1 within " + std::to_string(within.count()) + " s";
}

// Ends the child: SIGTERM, then SIGKILL when it has not ended within `within`. Answers its wait
// status.
inline int end_child(pid_t pid, std::chrono::seconds within = std::chrono::seconds(60)) {
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + within;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

}  // namespace acs::test
