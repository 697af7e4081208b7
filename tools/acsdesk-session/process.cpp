#include "tools/acsdesk-session/process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace acs::session {

namespace {

sigset_t g_entry_mask;
bool g_entry_noted = false;
// The signals that end the launcher, and SIGPIPE.
constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
bool g_ignored_at_entry[4] = {false, false, false, false};

long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Everything below runs in the forked child, which only writes its failure to `report` and
// ends: the launcher is single-threaded, so the child may still allocate.
[[noreturn]] void fail_in_child(int report, const std::string& what) {
  std::string text = what;
  ssize_t ignored = write(report, text.data(), text.size());
  (void)ignored;
  _exit(127);
}

std::string with_errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The account's rights and nothing of root's: its groups, its group and uid (real, effective
// and saved), no capability in any set, and no way to gain one by exec.
std::string drop_to(const Account& a) {
  if (initgroups(a.name.c_str(), a.gid) != 0) return with_errno("cannot take the groups of '" + a.name + "'");
  if (setresgid(a.gid, a.gid, a.gid) != 0) return with_errno("cannot take the group of '" + a.name + "'");
  if (setresuid(a.uid, a.uid, a.uid) != 0) return with_errno("cannot take the uid of '" + a.name + "'");
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return with_errno("cannot clear the ambient capabilities");
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capset, &header, data) != 0) return with_errno("cannot clear the capabilities");
  if (syscall(SYS_capget, &header, data) != 0) return with_errno("cannot read the capabilities");
  for (const auto& d : data)
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return "capabilities are left after the drop";
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return with_errno("cannot forbid new privileges");
  if (getuid() != a.uid || geteuid() != a.uid || getgid() != a.gid || getegid() != a.gid)
    return "the account's rights were not taken";
  return "";
}

// Moves the descriptors to where the child sees them, without one overwriting another's source.
std::string arrange(const Spawn& s, int report) {
  std::vector<std::pair<int, int>> moves;
  const auto standard = [&](int given, int target, int flags) -> std::string {
    if (given == kInherit) return "";
    int fd = given;
    if (given == kDevNull) {
      fd = open("/dev/null", flags | O_CLOEXEC);
      if (fd < 0) return with_errno("cannot open /dev/null");
    }
    moves.emplace_back(fd, target);
    return "";
  };
  std::string e = standard(s.in, 0, O_RDONLY);
  if (e.empty()) e = standard(s.out, 1, O_WRONLY);
  if (e.empty()) e = standard(s.err, 2, O_WRONLY);
  if (!e.empty()) return e;
  for (const auto& p : s.pass) moves.push_back(p);
  // First out of the way of every target, then into place.
  int highest = report;
  for (const auto& m : moves) highest = std::max({highest, m.first, m.second});
  for (auto& m : moves) {
    const int copy = fcntl(m.first, F_DUPFD_CLOEXEC, highest + 1);
    if (copy < 0) return with_errno("cannot copy a descriptor");
    m.first = copy;
  }
  for (const auto& m : moves)
    if (dup2(m.first, m.second) < 0) return with_errno("cannot place a descriptor");
  // Nothing else of the launcher's reaches the program: every other descriptor closes at exec.
  int lowest = 3;
  for (const auto& m : moves) lowest = std::max(lowest, m.second + 1);
  if (syscall(SYS_close_range, lowest, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */) != 0) {
    const long limit = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = lowest; fd < limit; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  for (const auto& m : moves) fcntl(m.second, F_SETFD, 0);
  return "";
}

[[noreturn]] void in_child(const Spawn& s, int report, pid_t parent) {
  // Out of the way of every number a descriptor is handed on as.
  const int high = fcntl(report, F_DUPFD_CLOEXEC, 100);
  if (high >= 0) {
    close(report);
    report = high;
  }
  // A program gets the signals as the launcher found them; a body keeps the launcher's mask,
  // which holds back the signals that end the launcher.
  if (!s.body) {
    for (int i = 0; i < 4; ++i) ::signal(kEnding[i], g_ignored_at_entry[i] ? SIG_IGN : SIG_DFL);
    ::signal(SIGALRM, SIG_DFL);
    if (g_entry_noted) sigprocmask(SIG_SETMASK, &g_entry_mask, nullptr);
  }
  std::string e = arrange(s, report);
  if (e.empty() && s.own_session && setsid() < 0) e = with_errno("cannot make a session");
  if (e.empty() && s.first) e = s.first();
  if (e.empty() && chdir(s.folder.c_str()) != 0) e = with_errno("cannot enter " + s.folder);
  if (e.empty() && s.as != nullptr) e = drop_to(*s.as);
  // (After the drop: a change of credentials clears it.)
  if (e.empty() && s.end_with_launcher) {
    if (prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) e = with_errno("cannot ask for the end with the launcher");
    if (e.empty() && getppid() != parent) _exit(128 + SIGTERM);  // the launcher has gone already
  }
  if (!e.empty()) fail_in_child(report, e);
  if (s.body) {
    // A body runs on without an exec to close the report: the launcher would wait for it.
    close(report);
    _exit(s.body());
  }
  std::vector<char*> argv, envp;
  for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& v : s.env) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  execve(argv[0], argv.data(), envp.data());
  fail_in_child(report, with_errno("cannot run " + s.argv[0]));
}

int decode(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return 255;
}

}  // namespace

int take_ending_signals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int i = 0; i < 4; ++i) {
    struct sigaction now {};
    g_ignored_at_entry[i] = sigaction(kEnding[i], nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
    if (!g_ignored_at_entry[i] && kEnding[i] != SIGPIPE) sigaddset(&ending, kEnding[i]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  sigprocmask(SIG_BLOCK, &ending, &g_entry_mask);
  g_entry_noted = true;
  return signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), pidfd_(std::move(o.pidfd_)), status_(o.status_) { o.pid_ = -1; }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    pidfd_ = std::move(o.pidfd_);
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

bool Child::start(const Spawn& spawn, Child* child, std::string* why) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *why = with_errno("cannot make a pipe");
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *why = with_errno("cannot start a process");
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (pid == 0) {
    close(report[0]);
    in_child(spawn, report[1], parent);
  }
  close(report[1]);
  Child c;
  c.pid_ = pid;
  c.pidfd_ = posix::Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  // Until the exec (which closes the pipe) or the child's failure.
  std::string failed;
  char buf[512];
  for (;;) {
    const ssize_t n = read(report[0], buf, sizeof buf);
    if (n > 0) {
      failed.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(report[0]);
  if (!failed.empty()) {
    c.wait(-1);
    *why = failed;
    return false;
  }
  *child = std::move(c);
  return true;
}

bool Child::reap(bool block) {
  int wstatus = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &wstatus, block ? 0 : WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    status_ = r == pid_ ? decode(wstatus) : 255;
    pid_ = -1;
    pidfd_.reset();
    return true;
  }
}

bool Child::wait(int ms) {
  if (pid_ <= 0) return true;
  if (!pidfd_.valid()) return ms < 0 ? reap(true) : reap(false);
  const long until = ms < 0 ? 0 : now_ms() + ms;
  for (;;) {
    const int left = ms < 0 ? -1 : static_cast<int>(std::max(0L, until - now_ms()));
    pollfd p{pidfd_.get(), POLLIN, 0};
    const int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) return reap(true);
    return reap(false);
  }
}

void Child::signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

void Child::stop(int grace_ms) {
  if (pid_ <= 0) return;
  if (wait(0)) return;
  signal(SIGTERM);
  if (wait(grace_ms)) return;
  signal(SIGKILL);
  wait(-1);
}

int run_helper(Spawn spawn, int timeout_ms, std::string* output, bool merge_errors, const std::string* input) {
  posix::Fd out_read, out_write, in_read;
  if (output != nullptr) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return 126;
    out_read = posix::Fd(p[0]);
    out_write = posix::Fd(p[1]);
    spawn.out = out_write.get();
    if (merge_errors) spawn.err = out_write.get();
  }
  if (input != nullptr) {
    // Written whole before the child starts (the pipe holds it), so a child that never reads it
    // cannot stop the launcher.
    int p[2];
    if (input->size() > 60000 || pipe2(p, O_CLOEXEC) != 0) return 126;
    in_read = posix::Fd(p[0]);
    posix::Fd in_write(p[1]);
    if (write(in_write.get(), input->data(), input->size()) != static_cast<ssize_t>(input->size())) return 126;
    spawn.in = in_read.get();
  }
  Child child;
  std::string why;
  if (!Child::start(spawn, &child, &why)) {
    if (output != nullptr && merge_errors) *output = why;
    return 127;
  }
  out_write.reset();
  in_read.reset();
  const long until = now_ms() + timeout_ms;
  if (output != nullptr) {
    output->clear();
    for (;;) {
      const int left = static_cast<int>(std::max(0L, until - now_ms()));
      pollfd p{out_read.get(), POLLIN, 0};
      const int r = poll(&p, 1, left);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) break;  // out of time
      char buf[4096];
      const ssize_t n = read(out_read.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buf, static_cast<std::size_t>(n));
    }
  }
  if (!child.wait(static_cast<int>(std::max(0L, until - now_ms())))) {
    child.stop(5000);
    return 124;
  }
  return child.status();
}

}  // namespace acs::session
