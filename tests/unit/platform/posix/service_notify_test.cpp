// A service's word to its manager: what reaches a listener at each kind of NOTIFY_SOCKET, and the
// reasons for a name that is no socket or a manager that is not there.
#include "platform/posix/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/fd.h"
#include "tests/support/temp_dir.h"

namespace {

using acs::posix::Fd;
using acs::posix::notify_service;

// A datagram socket bound where a service manager would listen.
Fd listen_at(const std::string& name) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, name.data(), name.size());
  if (name[0] == '@') a.sun_path[0] = '\0';
  Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) != 0)
    return Fd();
  return fd;
}

// What is waiting on the socket (sendto has delivered it before it returned).
std::string received(const Fd& fd) {
  char buf[256];
  const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

class ServiceNotify : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("NOTIFY_SOCKET"); }
  testing_support::TempDir dir_{testing_support::TempDir::Enter::no};
};

TEST_F(ServiceNotify, NoManagerNamedIsNoFailure) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value)
      setenv("NOTIFY_SOCKET", value, 1);
    else
      unsetenv("NOTIFY_SOCKET");
    std::string error = "untouched";
    EXPECT_TRUE(notify_service("READY=1", &error));
    EXPECT_EQ(error, "untouched");
  }
}

TEST_F(ServiceNotify, TheMessageReachesAPathAndAnAbstractName) {
  const std::string names[] = {dir_.path().string() + "/notify", "@acs-notify-test-" + std::to_string(getpid())};
  for (const auto& name : names) {
    const Fd manager = listen_at(name);
    ASSERT_TRUE(manager.valid()) << name << ": " << std::strerror(errno);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    std::string error;
    EXPECT_TRUE(notify_service("READY=1\nSTATUS=serving", &error)) << name << ": " << error;
    EXPECT_EQ(received(manager), "READY=1\nSTATUS=serving") << name;
    EXPECT_TRUE(notify_service("STOPPING=1")) << name;
    EXPECT_EQ(received(manager), "STOPPING=1") << name;
  }
}

TEST_F(ServiceNotify, ANameThatIsNoSocketOrHasNoManagerFailsWithTheReason) {
  struct Case {
    std::string name;
    std::string reason;  // what the error says
  };
  const Case cases[] = {
      {"relative/notify", "NOTIFY_SOCKET is no socket path: relative/notify"},
      {"/" + std::string(sizeof(sockaddr_un{}.sun_path), 'n'), "NOTIFY_SOCKET is no socket path"},
      {dir_.path().string() + "/nobody-listens",
       "cannot tell the service manager (" + dir_.path().string() + "/nobody-listens)"},
  };
  for (const auto& c : cases) {
    setenv("NOTIFY_SOCKET", c.name.c_str(), 1);
    std::string error;
    EXPECT_FALSE(notify_service("READY=1", &error)) << c.name;
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << c.name << ": " << error;
    EXPECT_FALSE(notify_service("READY=1")) << "no error asked for: " << c.name;
  }
}

}  // namespace
