// Test helper: run a piece of a test in a child process, for calls that may end it with a signal
// (a map read after the guard refuses it dies with SIGBUS).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace testing_support {

// Runs `body` in a child process that shares this process's maps; answers its exit status, or 128
// plus the signal that ended it. The child should make system calls only.
inline int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGBUS, SIG_DFL);  // (the sanitizers catch it otherwise)
    _exit(body());
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace testing_support
