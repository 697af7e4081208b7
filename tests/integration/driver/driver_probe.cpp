// A small program for the driver's integration tests, copied under the names the tests need (for
// example "acsdesk", so the driver sees a program of that name):
//   driver_probe read PATH    reads the file; prints "read N" or "error ERRNO"
//   driver_probe hold PATH    the same while holding its own handle of the driver (the program name
//                             the driver exempts is left as the test set it)
//   driver_probe hang         opens the driver, sends half a control message and waits to be killed
//   driver_probe state MODE   opens the driver as acsdesk does (program acsdesk, drive A), puts it
//                             in MODE (locked, list with PUBLIC granted, or open), prints "ready"
//                             and waits to be killed
//   driver_probe poll PATH    reads the file again and again until killed, printing "read N" or
//                             "error ERRNO" each time the outcome differs from the last one
//   driver_probe exec PROGRAM PATH
//                             opens the driver on a connection that outlives an exec, looks PATH
//                             up (so that the host has named this program), then starts PROGRAM
//                             read PATH in its place, which reads at once holding that handle
// The host's socket comes from ACS_DEVICE_SOCKET.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "acsdesk/driver/ip_system.h"
#include "common/ctl_codes.h"
#include "common/device_wire.h"

namespace {

int read_file(const char* path) {
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) {
    std::printf("error %d\n", errno);
    return 1;
  }
  char buf[4096];
  long total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      std::printf("error %d\n", errno);
      ::close(fd);
      return 1;
    }
    if (n == 0) break;
    total += n;
  }
  ::close(fd);
  std::printf("read %ld\n", total);
  return 0;
}

// One read of the whole file: its size, or -errno.
long read_once(const char* path) {
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return -errno;
  char buf[4096];
  long total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      const long e = -errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    total += n;
  }
  ::close(fd);
  return total;
}

int poll_file(const char* path) {
  bool first = true;
  long last = 0;
  for (;;) {
    const long outcome = read_once(path);
    if (first || outcome != last) {
      if (outcome >= 0)
        std::printf("read %ld\n", outcome);
      else
        std::printf("error %ld\n", -outcome);
      std::fflush(stdout);
      first = false;
      last = outcome;
    }
    usleep(1000);  // a poller's pace, so that a busy machine still serves everyone else
  }
}

int hang() {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = win32::device_socket_path();
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  auto open = devwire::open_request(win32::FILE_FLAG_DELETE_ON_CLOSE, "acsentry.vxd");
  if (send(fd, open.data(), open.size(), 0) != static_cast<ssize_t>(open.size())) return 1;
  std::uint8_t answer[8];
  if (recv(fd, answer, sizeof answer, 0) != 8 || answer[4] != 0) return 1;
  auto control = devwire::control_request(acs::GUARD_SET_DRIVE, 0, std::vector<std::uint8_t>{'A'});
  send(fd, control.data(), control.size() - 2, 0);  // the rest never comes
  std::printf("hanging\n");
  std::fflush(stdout);
  for (;;) pause();
}

// A handle of the driver on a connection that stays open across an exec; false when it cannot be
// had.
bool open_inherited_handle() {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = win32::device_socket_path();
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  auto open = devwire::open_request(win32::FILE_FLAG_DELETE_ON_CLOSE, "acsentry.vxd");
  if (send(fd, open.data(), open.size(), 0) != static_cast<ssize_t>(open.size())) return false;
  std::uint8_t answer[8];
  return recv(fd, answer, sizeof answer, MSG_WAITALL) == 8 && answer[4] == 0;
}

int exec_holding(const char* program, const char* path) {
  if (!open_inherited_handle()) {
    std::printf("no driver\n");
    return 2;
  }
  struct stat st {};
  (void)::stat(path, &st);  // refused or not: the host has asked who this is
  execl(program, program, "read", path, static_cast<char*>(nullptr));
  std::printf("no exec %d\n", errno);
  return 2;
}

int hold_in(const char* mode) {
  if (!open_driver()) {
    std::printf("no driver %u\n", win32::GetLastError());
    return 2;
  }
  auto send = [](std::uint32_t code, std::string text, bool zero) {
    std::vector<std::uint8_t> in(text.begin(), text.end());
    if (zero) in.push_back(0);
    win32::DWORD returned = 0;
    return win32::DeviceIoControl(globals::driver_handle, code, in.data(), static_cast<win32::DWORD>(in.size()),
                                  nullptr, 0, &returned, nullptr);
  };
  bool ok = send(acs::GUARD_SET_PROGRAM, "acsdesk", true) && send(acs::GUARD_SET_DRIVE, "A", false) &&
            send(acs::GUARD_LOCK_ALL, "", false);
  if (std::strcmp(mode, "list") == 0)
    ok = ok && send(acs::GUARD_ALLOW_PATH, "PUBLIC", true);
  else if (std::strcmp(mode, "open") == 0)
    ok = ok && send(acs::GUARD_OPEN_ALL, "", false);
  else if (std::strcmp(mode, "locked") != 0)
    return 2;
  std::printf(ok ? "ready\n" : "error %u\n", win32::GetLastError());
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 && std::strcmp(argv[1], "read") == 0) return read_file(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) {
    if (!open_driver()) {
      std::printf("no driver %u\n", win32::GetLastError());
      return 2;
    }
    int rc = read_file(argv[2]);
    win32::CloseHandle(globals::driver_handle);
    return rc;
  }
  if (argc == 2 && std::strcmp(argv[1], "hang") == 0) return hang();
  if (argc == 3 && std::strcmp(argv[1], "state") == 0) return hold_in(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "poll") == 0) return poll_file(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "exec") == 0) return exec_holding(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: driver_probe read PATH | hold PATH | hang | state locked|list|open | poll PATH"
               " | exec PROGRAM PATH\n");
  return 2;
}
