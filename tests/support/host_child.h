// acsifs as a child of a test: started in the foreground serving drive A:, waited for until it is
// up, and ended. Header only; the tests that use it link nothing more.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace acs::test {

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
  const pid_t pid = fork();
  if (pid == 0) {
    if (ends_with_caller) prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(program, argv.data());
    _exit(127);
  }
  return pid;
}

// Waits, for at most `within`, until `up()` holds. Empty when it did; otherwise why not. A child
// that ended meanwhile is reaped and `pid` becomes -1.
inline std::string wait_until_up(pid_t& pid, const std::function<bool()>& up,
                                 std::chrono::seconds within = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return "acsifs ended at start, status " + std::to_string(status);
    }
    if (up()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "acsifs did not come up";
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
