#include "platform/rtl/end_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace rtl {

namespace {

// The pipe's ends; written once, before any handler is installed.
int read_end = -1;
int write_end = -1;

void note_signal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  // A full pipe already holds signals the program has not read: this one may be dropped.
  [[maybe_unused]] const ssize_t r = ::write(write_end, &byte, 1);
  errno = saved;
}

}  // namespace

int catch_end_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_end = ends[0];
    write_end = ends[1];
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
  });
  return read_end;
}

int take_end_signal() {
  if (read_end < 0) return 0;
  unsigned char byte = 0;
  for (;;) {
    const ssize_t r = ::read(read_end, &byte, 1);
    if (r == 1) return byte;
    if (r < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace rtl
