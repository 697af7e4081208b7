#include "acsifs/program/service.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "acsifs/journal/host_log.h"

namespace acsifs {

int fork_daemon(int* report) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    acs::ifs::log_line(acs::ifs::LogLevel::error,
                       std::string("cannot become a daemon: ") + std::strerror(errno));
    return 1;
  }
  const pid_t child = fork();
  if (child < 0) {
    acs::ifs::log_line(acs::ifs::LogLevel::error,
                       std::string("cannot become a daemon: ") + std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    close(pipe_fds[0]);
    setsid();
    *report = pipe_fds[1];
    return -1;
  }
  close(pipe_fds[1]);
  unsigned char status = 0;
  ssize_t n;
  do {
    n = read(pipe_fds[0], &status, 1);
  } while (n < 0 && errno == EINTR);
  close(pipe_fds[0]);
  if (n == 1) {
    // A child that failed ends right after its word; one that serves goes on without us.
    if (status != 0) waitpid(child, nullptr, 0);
    return status;
  }
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  if (WIFSIGNALED(wstatus)) {
    acs::ifs::log_line(acs::ifs::LogLevel::error, "the host was killed while starting (signal " +
                                                      std::to_string(WTERMSIG(wstatus)) + ")");
  } else {
    acs::ifs::log_line(acs::ifs::LogLevel::error, "the host ended while starting");
  }
  return 1;
}

void report_start(int report, int status) {
  if (report < 0) return;
  const unsigned char byte = static_cast<unsigned char>(status);
  ssize_t n;
  do {
    n = write(report, &byte, 1);
  } while (n < 0 && errno == EINTR);
  close(report);
}

bool detach() {
  if (chdir("/") != 0) return false;
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  bool ok = true;
  for (int fd = 0; fd <= 2; ++fd) ok = dup2(null, fd) == fd && ok;
  if (null > 2) close(null);
  return ok;
}

}  // namespace acsifs
