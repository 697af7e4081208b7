// The launcher's children: each one started with exactly what it is given (its environment, its
// descriptors, its folder, the account's rights or root's), and owned by a Child that ends and
// reaps it on every road out of its scope, so that no process of the launcher outlives it unseen.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/posix/fd.h"

namespace acs::session {

// The account the program runs as.
struct Account {
  std::string name;  // as the account file names it (its groups are found by it)
  uid_t uid = 0;
  gid_t gid = 0;
};

// Where a standard descriptor of a child leads.
inline constexpr int kInherit = -1;
inline constexpr int kDevNull = -2;

struct Spawn {
  // The program (an absolute path) and its arguments; argv[0] is the path. Empty with `body`.
  std::vector<std::string> argv;
  // What the child runs instead of a program: its exit status is the function's answer.
  std::function<int()> body;
  std::vector<std::string> env;  // the whole environment of the program
  std::string folder = "/";      // its working folder
  int in = kDevNull, out = kInherit, err = kInherit;
  // Further descriptors handed on: (the launcher's descriptor, the number the child sees).
  std::vector<std::pair<int, int>> pass;
  // Run with the account's uid, group and groups, no capability and no new privileges; else
  // as root.
  const Account* as = nullptr;
  // Told SIGTERM by the kernel should the launcher die first.
  bool end_with_launcher = false;
  // In a session (and process group) of its own, where no signal of the caller's terminal or
  // group reaches it, nor what it starts in turn.
  bool own_session = false;
  // Done in the child as root before anything else (the descriptors above are already in
  // place): an error text makes the start fail with it.
  std::function<std::string()> first;
};

// Takes the signals that end the launcher (SIGINT, SIGTERM, SIGHUP) into a descriptor to read them
// from, and ignores SIGPIPE (a reader of its messages that went ends no clean-up); those ignored
// where it was started stay ignored, for it and for its programs, as a shell leaves them. Every
// child gets the signal mask and the signals back as the launcher found them. The descriptor, or
// -1 with errno.
int take_ending_signals();

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Ends it (SIGTERM, then SIGKILL if it does not end within half a minute) and reaps it.
  ~Child() { stop(); }

  // Starts it; false with the reason in *why (the program could not be run, a step before it
  // failed), nothing then left running.
  static bool start(const Spawn& spawn, Child* child, std::string* why);

  pid_t pid() const { return pid_; }
  // Readable once the child has ended (a pidfd), for a poll beside other descriptors.
  int ended_fd() const { return pidfd_.get(); }
  bool running() const { return pid_ > 0; }
  // Waits at most ms milliseconds (-1: without end) for its end and reaps it; true when it has
  // ended. Its status then says how.
  bool wait(int ms);
  // The exit status, or 128 + N when signal N ended it.
  int status() const { return status_; }
  void signal(int sig) const;
  // SIGTERM, a wait of at most grace_ms, then SIGKILL; reaped in any case.
  void stop(int grace_ms = 30000);

 private:
  bool reap(bool block);
  pid_t pid_ = -1;
  posix::Fd pidfd_;
  int status_ = -1;
};

// Runs a helper to its end, at most timeout_ms (then it is ended, and the answer is 124 as
// timeout(1) gives). Its standard output (with its errors, when merge_errors) is put in *output
// when that is given; `input` is its standard input.
int run_helper(Spawn spawn, int timeout_ms, std::string* output = nullptr, bool merge_errors = false,
               const std::string* input = nullptr);

}  // namespace acs::session
