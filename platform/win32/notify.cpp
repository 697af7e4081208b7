#include "platform/win32/notify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/win32/drives.h"

namespace win32 {

struct ChangeNotifier::State {
  int inotify = -1;
  int wake = -1;  // an eventfd: written once to end the thread
  std::uint32_t mask = 0;
  Report report;
  std::thread thread;

  // The watch whose events are reports; -1 when nothing is watched. The thread reads it, and hands
  // a report out, under the lock, so that a re-point is either wholly before a report or wholly
  // after it.
  mutable std::mutex lock;
  int watch = -1;
  std::uint64_t number = 0;  // of the root being watched

  void run();
  void handle(const char* buffer, std::size_t size);
};

namespace {

std::uint32_t mask_of(DWORD filter) {
  switch (filter) {
    case FILE_NOTIFY_CHANGE_LAST_WRITE: return IN_MODIFY;
    case FILE_NOTIFY_CHANGE_ATTRIBUTES: return IN_ATTRIB;
    default: return 0;
  }
}

}  // namespace

void ChangeNotifier::State::handle(const char* buffer, std::size_t size) {
  std::size_t at = 0;
  while (at + sizeof(inotify_event) <= size) {
    inotify_event event;
    std::memcpy(&event, buffer + at, sizeof event);
    at += sizeof(inotify_event) + event.len;
    std::lock_guard guard(lock);
    if (event.wd != watch) continue;  // a folder the watcher was pointed away from
    if ((event.mask & IN_IGNORED) != 0) {
      // The watched folder is gone (deleted, or its file system unmounted).
      watch = -1;
      continue;
    }
    // An event without a name is about the watched folder itself, not a change inside it.
    if (event.len == 0 || (event.mask & mask) == 0) continue;
    report(number);
  }
}

void ChangeNotifier::State::run() {
  // Large enough for many events at once; aligned as the kernel writes them.
  alignas(inotify_event) char buffer[16 * 1024];
  pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(inotify, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    handle(buffer, static_cast<std::size_t>(n));
  }
}

ChangeNotifier::ChangeNotifier(const std::string& root, DWORD filter, Report report)
    : state_(std::make_unique<State>()) {
  state_->mask = mask_of(filter);
  state_->report = std::move(report);
  state_->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  state_->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state_->inotify >= 0 && state_->wake >= 0) {
    state_->thread = std::thread([s = state_.get()] { s->run(); });
  }
  set_root(root);
}

ChangeNotifier::~ChangeNotifier() {
  if (state_->thread.joinable()) {
    const std::uint64_t one = 1;
    // The eventfd's counter cannot overflow from one write; the thread wakes at once.
    while (::write(state_->wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    state_->thread.join();
  }
  if (state_->inotify >= 0) ::close(state_->inotify);
  if (state_->wake >= 0) ::close(state_->wake);
}

bool ChangeNotifier::set_root(const std::string& root) {
  root_ = root;
  std::string native;
  const bool mapped = native_path(root, &native);
  DWORD error = mapped ? ERROR_SUCCESS : GetLastError();
  {
    std::lock_guard guard(state_->lock);
    state_->number = ++root_number_;
    if (state_->watch >= 0) ::inotify_rm_watch(state_->inotify, state_->watch);
    state_->watch = -1;
    if (mapped && state_->mask != 0 && state_->thread.joinable()) {
      // A fresh watch each time: its number is new, so nothing the old root raised is taken for a
      // report of the new one, even when both are the same folder.
      const int wd = ::inotify_add_watch(state_->inotify, native.c_str(), state_->mask | IN_ONLYDIR);
      if (wd >= 0) {
        state_->watch = wd;
      } else {
        error = errno == ENOTDIR ? ERROR_DIRECTORY : error_from_errno(errno);
      }
    } else if (mapped) {
      error = ERROR_NOT_SUPPORTED;
    }
  }
  SetLastError(error);
  return error == ERROR_SUCCESS;
}

bool ChangeNotifier::watching() const {
  std::lock_guard guard(state_->lock);
  return state_->watch >= 0;
}

}  // namespace win32
