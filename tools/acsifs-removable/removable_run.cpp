// Running the programs the helper needs (blkid, the FUSE file systems, the host) in the system's
// own folders, with the helper's signal mask taken off again in the child.
#include "removable_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace acs::removable {

namespace {

std::vector<char*> c_args(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// The environment for the host and the tools: ours, without the service manager's socket, which
// is the helper's own (the host would name itself the service's main process there).
std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) == 0 || std::strncmp(*e, "PATH=", 5) == 0) continue;
    out.emplace_back(*e);
  }
  out.emplace_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  return out;
}

// The mask before the ending signals were blocked: what a child starts with.
sigset_t g_old_mask;

}  // namespace

// The programs the helper runs are looked for in the system's own folders only.
std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Starts a program with `args` (args[0] its path); standard output into *out when given.
pid_t spawn(std::vector<std::string> args, int* out_fd) {
  int pipefd[2] = {-1, -1};
  if (out_fd != nullptr && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> envs = child_environment();
  std::vector<char*> argv = c_args(args);
  std::vector<char*> envp = c_args(envs);
  const pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &g_old_mask, nullptr);
    if (out_fd != nullptr) dup2(pipefd[1], 1);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (out_fd != nullptr) {
    close(pipefd[1]);
    if (pid < 0) {
      close(pipefd[0]);
    } else {
      *out_fd = pipefd[0];
    }
  }
  return pid;
}

// Runs a program to its end: its exit status (-1 when it could not run), its output in *out.
int run(std::vector<std::string> args, std::string* out) {
  int fd = -1;
  const pid_t pid = spawn(std::move(args), out != nullptr ? &fd : nullptr);
  if (pid < 0) return -1;
  if (fd >= 0) {
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) out->append(buf, static_cast<std::size_t>(n));
    close(fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ending_signals() {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  sigprocmask(SIG_BLOCK, &ending, &g_old_mask);
  return signalfd(-1, &ending, SFD_CLOEXEC);
}

}  // namespace acs::removable
