#include "platform/posix/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/posix/fd.h"

namespace acs::posix {

bool notify_service(const std::string& state, std::string* error) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  if ((name[0] != '/' && name[0] != '@') || length >= sizeof addr.sun_path) {
    if (error) *error = std::string("NOTIFY_SOCKET is no socket path: ") + name;
    return false;
  }
  std::memcpy(addr.sun_path, name, length);
  if (name[0] == '@') addr.sun_path[0] = '\0';  // an abstract name
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const bool sent = fd.valid() && sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                                         reinterpret_cast<const sockaddr*>(&addr), size) >= 0;
  if (!sent && error)
    *error = std::string("cannot tell the service manager (") + name + "): " + std::strerror(errno);
  return sent;
}

}  // namespace acs::posix
