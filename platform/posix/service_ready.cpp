#include "platform/posix/service_ready.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace acs::posix {

namespace {

// Whether a state message holds the line READY=1.
bool says_ready(std::string_view message) {
  std::size_t start = 0;
  while (start <= message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    if (message.substr(start, end - start) == "READY=1") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool ReadinessListener::open(const std::string& path, std::string* why) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path[0] != '/' || path.size() >= sizeof addr.sun_path) {
    *why = "no socket path: " + path;
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  fd_ = Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int on = 1;
  ::unlink(path.c_str());
  if (!fd_.valid() || setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())) != 0) {
    *why = "cannot listen at " + path + ": " + std::strerror(errno);
    fd_.reset();
    return false;
  }
  path_ = path;
  return true;
}

ReadinessListener::~ReadinessListener() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

ReadinessListener::Outcome ReadinessListener::wait_ready(pid_t pid, std::chrono::milliseconds within) {
  const Fd child(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!child.valid()) return Outcome::ended;  // no such process any more
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Outcome::timed_out;
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {child.get(), POLLIN, 0}};
    const int r = poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Outcome::timed_out;
    // Every waiting message first: a child that said READY=1 and ended right after was ready.
    if (p[0].revents & POLLIN) {
      for (;;) {
        char buf[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) break;
        const ucred* who = nullptr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
            who = reinterpret_cast<const ucred*>(CMSG_DATA(c));
        if (who != nullptr && who->pid == pid &&
            says_ready(std::string_view(buf, static_cast<std::size_t>(n))))
          return Outcome::ready;
      }
    }
    if (p[1].revents & POLLIN) return Outcome::ended;
  }
}

}  // namespace acs::posix
