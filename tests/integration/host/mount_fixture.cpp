/*
 * Runs real programs against a temporary drive and cleans up after them. A test case makes a
 * private folder tree, fills its backing folder, then serves it from a thread of the test process.
 * Programs are run either once to their end, with both outputs gathered, or as a lasting partner
 * that answers line by line. Teardown goes backwards: the front end stops, its thread is joined,
 * remaining mounts are detached, and only then is the tree deleted.
 */
#include "mount_fixture.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/posix/mount_table.h"

namespace acs::test {

namespace fs = std::filesystem;

std::string mount_skip_reason() {
  if (geteuid() != 0) return "mount tests need root (they mount FUSE and tmpfs file systems)";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "mount tests need /dev/fuse";
  return "";
}

bool is_mounted(const std::string& path) { return posix::mount_at(path).has_value(); }

namespace {

[[noreturn]] void exec_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // Reached only when execvp fails. _exit keeps the forked copy from running the test process's
  // exit handlers or flushing its buffered output a second time.
  _exit(127);
}

int wait_status(pid_t pid) {
  int st = 0;
  // A signal may interrupt the wait, so EINTR retries. A child ended by SIGKILL (9) is reported as
  // 128 + 9 = 137.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of programs started at the same time from other threads,
  // where a stray copy would hold back end of file. dup2 clears the flag on descriptors 0 to 2,
  // which the program does need.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    exec_child(argv);
  }
  // The parent must drop its copies of the child's ends: while it held a write end itself, reading
  // would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty()) {
    ssize_t n = write(in[1], input.data(), input.size());
    (void)n;
  }
  close(in[1]);
  RunResult r;
  // Both outputs are polled together, so a program that fills one pipe is not stuck while the
  // other is being read.
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  // Generous: a shell loop of many programs on a busy machine of two cores takes minutes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(p, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(p[i].fd);
        // poll skips negative descriptors, so a finished stream stays in its slot without waking
        // the loop.
        p[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (open_count > 0) kill(pid, SIGKILL);
  for (auto& x : p)
    if (x.fd >= 0) close(x.fd);
  r.status = wait_status(pid);
  return r;
}

Child::Child(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    exec_child(argv);
  }
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  // Waiting comes before closing out_, so a program still printing as it ends does not hit a
  // broken pipe.
  if (pid_ > 0) finish();
  if (out_ >= 0) close(out_);
}

// Text past the newline stays in pending_ for the next call: after reading "ab\ncd\n" the first
// call answers "ab" and the second "cd" without polling. An empty line also gives "", the same
// answer as end of output or a timeout.
std::string Child::read_line() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0 || std::chrono::steady_clock::now() >= deadline) return "";
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Child::ask(const std::string& line) {
  std::string l = line + "\n";
  if (in_ < 0 || write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
  return read_line();
}

int Child::finish() {
  if (pid_ <= 0) return -1;
  if (in_ >= 0) close(in_);
  in_ = -1;
  // 600 tries 100 ms apart make the 60 seconds. Each way out sets pid_ to -1, so a later call, the
  // destructor's included, answers -1 and never waits on a reused pid.
  for (int i = 0; i < 600; ++i) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    usleep(100000);
  }
  kill(pid_, SIGKILL);
  int s = wait_status(pid_);
  pid_ = -1;
  return s;
}

void MountTest::SetUp() {
  std::string why = mount_skip_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  // mkdtemp writes the final name into this array, so it cannot be a string literal. dir_ is set
  // only once that worked, and TearDown takes an empty dir_ to mean there is nothing to undo.
  char tmpl[] = "/tmp/acs-mount-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  backing_ = dir_ + "/backing";
  mnt_ = dir_ + "/A";
  ASSERT_EQ(mkdir(backing_.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
}

void MountTest::mount() {
  front_ = std::make_unique<ifs::FuseFront>();
  ifs::FrontOptions o;
  o.backing = backing_;
  o.mountpoint = mnt_;
  o.max_threads = max_threads_;
  std::string error;
  ASSERT_EQ(front_->start(o, error), 0) << error;
  // start has already succeeded here, so its errors are reported on the test's own thread; loop_
  // only serves requests.
  loop_ = std::thread([this] { front_->run(); });
}

void MountTest::unmount() {
  if (front_) {
    front_->stop();
    // The thread uses front_ through this, so it must be joined before front_ is destroyed.
    if (loop_.joinable()) loop_.join();
    front_.reset();
  }
  // Also covers a mount served by a separate acsifs process, where front_ is null. MNT_DETACH
  // works even while files are open on it.
  if (!mnt_.empty() && is_mounted(mnt_)) umount2(mnt_.c_str(), MNT_DETACH);
}

void MountTest::TearDown() {
  if (dir_.empty()) return;
  unmount();
  // The drive goes first, since it serves from this tmpfs.
  if (tmpfs_backing_ && is_mounted(backing_)) umount2(backing_.c_str(), MNT_DETACH);
  // Never walk into something still mounted.
  if (!is_mounted(mnt_) && !is_mounted(backing_)) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

void MountTest::write_backing(const std::string& rel, const std::string& text) {
  std::ofstream(b(rel), std::ios::binary) << text;
}

std::string MountTest::read_backing(const std::string& rel) {
  std::ifstream in(b(rel), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void MountTest::set_backing_attr(const std::string& rel, const char* value) {
  // The value is stored as text without its terminating zero; flags 0 creates the attribute or
  // replaces it.
  ASSERT_EQ(setxattr(b(rel).c_str(), "user.DOSATTRIB", value, std::strlen(value), 0), 0) << rel;
}

// The programs a test is built with (its PROGRAMS); a test that runs neither is given neither, and
// an empty path fails the run that would need it.
#ifndef FS_HELPER
#define FS_HELPER ""
#endif
#ifndef ACSIFS
#define ACSIFS ""
#endif
std::string helper_path() { return FS_HELPER; }
std::string acsifs_path() { return ACSIFS; }

}  // namespace acs::test
