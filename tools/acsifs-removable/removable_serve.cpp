// Serving one stick as the drive, in steps: the drive's lock, the private mount, the host started
// until the drive is mounted, and the wait for a stop, each step taking down what it leaves.
#include "removable_serve.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "acsifs/journal/host_log.h"
#include "platform/posix/mount_table.h"
#include "platform/posix/service_notify.h"
#include "removable_config.h"
#include "removable_mount.h"
#include "removable_run.h"

#ifndef ACS_DEFAULT_HOST
#define ACS_DEFAULT_HOST "/usr/sbin/acsifs"
#endif
#ifndef ACS_DEFAULT_MODULES
#define ACS_DEFAULT_MODULES "/usr/lib/acs"
#endif

namespace acs::removable {

namespace {

using acs::ifs::log_line;
using acs::ifs::LogLevel;
using acs::posix::mount_at;

constexpr char kStateFolder[] = "/run/acs";
constexpr char kBackingFolder[] = "/run/acs/backing";

// A failed word is logged: the unit's start or stop then waits for its time-out, and the journal
// says why.
void notify(const std::string& state) {
  std::string error;
  if (!acs::posix::notify_service(state, &error)) log_line(LogLevel::warning, error);
}

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Waits for the process behind `pidfd` to end, at most `ms` milliseconds; true when it has.
bool wait_end(int pidfd, int ms) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    const int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

struct Served {
  std::string device;
  std::string dev_path;
  std::string backing;  // /run/acs/backing/DEVICE
  std::string mount;    // the drive's mount point, resolved
  bool backing_made = false;
  bool backing_mounted = false;
  pid_t host = -1;
  int host_fd = -1;
  unsigned connection = 0;
  bool have_connection = false;
};

// Ends the host: SIGTERM, which unmounts the drive; a host that has not ended in time has its
// connection cut, so that no call on the drive can keep it (or a program) waiting.
void stop_host(Served& s, int timeout_s) {
  if (s.host < 0) return;
  kill(s.host, SIGTERM);
  if (!wait_end(s.host_fd, timeout_s * 1000)) {
    log_line(LogLevel::warning, "acsifs has not ended within " + std::to_string(timeout_s) +
                                    " s: cutting its connection to the drive");
    if (s.have_connection) abort_fuse_connection(s.connection);
    if (!wait_end(s.host_fd, 5000)) {
      log_line(LogLevel::error, "acsifs still runs: killing it");
      kill(s.host, SIGKILL);
    }
  }
  int status = 0;
  while (waitpid(s.host, &status, 0) < 0 && errno == EINTR) {
  }
  close(s.host_fd);
  s.host = -1;
  if (mount_at(s.mount)) unmount(s.mount, "the drive");
}

void take_down(Served& s, const Config& c) {
  const char letter = c.drive;
  const std::string drive = std::string(1, letter) + ":";
  if (s.host >= 0) {
    stop_host(s, c.stop_timeout);
    log_line(LogLevel::notice, "drive " + drive + " unmounted from " + s.mount);
  }
  if (s.backing_mounted) {
    unmount(s.backing, "the private mount of " + s.device);
    s.backing_mounted = false;
  }
  if (s.backing_made) {
    if (rmdir(s.backing.c_str()) != 0 && errno != ENOENT)
      log_line(LogLevel::error, "cannot remove " + s.backing + ": " + errno_text(errno));
    else
      log_line(LogLevel::notice, s.device + ": unmounted and " + s.backing + " removed");
    s.backing_made = false;
  }
}

// Each step of serve answers nothing to go on, or the exit status the helper ends with there.
using Outcome = std::optional<int>;

// One stick at a time: a lock on the drive's file, which lives as long as this process (*lock).
// Another stick that holds it already leaves this one unmounted.
Outcome lock_drive(const Config& c, const std::string& device, int* lock) {
  const std::string drive = std::string(1, c.drive) + ":";
  const std::string lock_path = std::string(kStateFolder) + "/drive-" + std::string(1, c.drive) + ".lock";
  *lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (*lock < 0) {
    log_line(LogLevel::error,
             device + ": left unmounted: cannot open " + lock_path + ": " + errno_text(errno));
    return 1;
  }
  if (flock(*lock, LOCK_EX | LOCK_NB) != 0) {
    char holder[80] = {};
    const ssize_t n = pread(*lock, holder, sizeof holder - 1, 0);
    const std::string other = n > 0 ? std::string(holder, static_cast<std::size_t>(n)) : "another stick";
    log_line(LogLevel::warning, device + ": left unmounted: drive " + drive + " is already served from " +
                                    other + ", and only one stick at a time is drive " + drive);
    return 0;
  }
  if (ftruncate(*lock, 0) != 0 || pwrite(*lock, device.data(), device.size(), 0) < 0) {
    // Only the name in the refusal of a second stick is lost.
  }
  return std::nullopt;
}

// Mounts the stick privately at /run/acs/backing/DEVICE, when its file system is one the drive
// is served from; b says how it was mounted.
Outcome mount_stick(Served& s, const Config& c, Backing& b) {
  const std::string& device = s.device;
  std::string fs;
  run({find_program("blkid"), "-p", "-s", "TYPE", "-o", "value", s.dev_path}, &fs);
  while (!fs.empty() && (fs.back() == '\n' || fs.back() == ' ')) fs.pop_back();
  if (fs.empty() || !filesystem_allowed(c, fs)) {
    log_line(LogLevel::warning, device + ": left unmounted: its file system (" +
                                    (fs.empty() ? "none found" : fs) +
                                    ") is not one the drive is served from");
    return 0;
  }

  s.backing = std::string(kBackingFolder) + "/" + device;
  if (mount_at(s.backing)) {
    log_line(LogLevel::error, device + ": left unmounted: something is mounted at " + s.backing +
                                  " already; clear it with: umount -l " + s.backing);
    return 1;
  }
  if (mkdir(s.backing.c_str(), 0700) != 0 && errno != EEXIST) {
    log_line(LogLevel::error,
             device + ": left unmounted: cannot make " + s.backing + ": " + errno_text(errno));
    return 1;
  }
  s.backing_made = true;
  std::string error;
  if (!root_folder(s.backing, 0700, error)) {
    log_line(LogLevel::error, device + ": left unmounted: " + error);
    return 1;
  }
  b.fs = fs;
  if (!mount_private(s.dev_path, s.backing, c, b, error)) {
    log_line(LogLevel::error, device + ": left unmounted: " + error);
    take_down(s, c);
    return 1;
  }
  s.backing_mounted = true;
  log_line(LogLevel::notice, device + ": " + fs + " mounted privately at " + s.backing + " with " + b.driver);
  log_line(LogLevel::notice, device + ": " + attributes_note(b));
  return std::nullopt;
}

// The host's command line: the private mount served as the drive at its mount point, with the
// device socket.
std::vector<std::string> host_arguments(const Served& s, const Config& c) {
  std::vector<std::string> args = {c.host,     "-f",     "--drive",   std::string(1, c.drive),
                                   "--socket", c.socket, "--modules", c.modules};
  if (!c.socket_group.empty()) {
    args.emplace_back("--socket-group");
    args.push_back(c.socket_group);
  }
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(s.backing);
  args.push_back(s.mount);
  return args;
}

// Starts acsifs on the private mount and waits until the drive is mounted (its FUSE connection
// then known, to be cut should the host not end in time), a stop comes, or the host ends first.
Outcome start_host(Served& s, const Config& c, int sigfd) {
  const std::string drive = std::string(1, c.drive) + ":";
  // The drive's mount point and the socket's folder.
  mkdir(c.mount.c_str(), 0755);
  char resolved[PATH_MAX];
  s.mount = realpath(c.mount.c_str(), resolved) != nullptr ? std::string(resolved) : c.mount;
  const std::string socket_dir = c.socket.substr(0, c.socket.rfind('/'));
  if (!socket_dir.empty()) mkdir(socket_dir.c_str(), 0755);

  // The mount table tells when the drive is up: poll reports each change of it.
  const int table = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  s.host = spawn(host_arguments(s, c), nullptr);
  s.host_fd = s.host > 0 ? pidfd_open(s.host) : -1;
  if (s.host < 0 || s.host_fd < 0) {
    log_line(LogLevel::error, s.device + ": cannot start " + c.host + ": " + errno_text(errno));
    if (table >= 0) close(table);
    take_down(s, c);
    return 1;
  }
  bool stop = false;
  bool ready = false;
  for (;;) {
    if (auto m = mount_at(s.mount); m && m->type.rfind("fuse", 0) == 0) {
      s.connection = m->minor;
      s.have_connection = true;
      ready = true;
      break;
    }
    pollfd p[3] = {{sigfd, POLLIN, 0}, {s.host_fd, POLLIN, 0}, {table, POLLPRI, 0}};
    const int r = poll(p, 3, 60000);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      log_line(LogLevel::error, s.device + ": acsifs has not mounted drive " + drive + " within 60 s");
      break;
    }
    if (p[0].revents & POLLIN) {
      stop = true;
      break;
    }
    if (p[1].revents & POLLIN) break;
  }
  if (table >= 0) close(table);
  if (ready) return std::nullopt;
  if (!stop)
    log_line(LogLevel::error, s.device + ": acsifs did not serve drive " + drive + " (its reason is above)");
  take_down(s, c);
  return stop ? 0 : 1;
}

// Serves the drive until a stop (SIGTERM, SIGINT, SIGHUP) or the host's end, then takes it all
// down; the exit status: 0 after a stop, 1 when the host ended by itself.
int wait_for_end(Served& s, const Config& c, int sigfd) {
  const std::string drive = std::string(1, c.drive) + ":";
  int status = 0;
  for (;;) {
    pollfd p[2] = {{sigfd, POLLIN, 0}, {s.host_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & POLLIN) {
      signalfd_siginfo si;
      if (read(sigfd, &si, sizeof si) < 0) {
      }
      log_line(LogLevel::notice, s.device + ": removing drive " + drive);
      break;
    }
    if (p[1].revents & POLLIN) {
      log_line(LogLevel::error, s.device + ": acsifs ended while serving drive " + drive);
      status = 1;
      break;
    }
  }
  notify("STOPPING=1");
  stop_host(s, c.stop_timeout);
  log_line(LogLevel::notice, "drive " + drive + " unmounted from " + s.mount);
  take_down(s, c);
  return status;
}

}  // namespace

int serve(const std::string& config_path, const std::string& device) {
  if (!valid_device_name(device)) {
    log_line(LogLevel::error, "not a device name: " + device);
    return 2;
  }
  Config c;
  c.modules = ACS_DEFAULT_MODULES;
  c.host = ACS_DEFAULT_HOST;
  std::string error;
  if (!load_config(config_path, c, error)) {
    log_line(LogLevel::error, device + ": left unmounted: " + error);
    return 1;
  }
  Served s;
  s.device = device;
  s.dev_path = "/dev/" + device;
  struct stat st;
  if (stat(s.dev_path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    log_line(LogLevel::error, device + ": left unmounted: " + s.dev_path + " is not a block device");
    return 1;
  }
  const int sigfd = ending_signals();
  if (sigfd < 0) {
    // Without it a stop could never be heard, and the drive would stay up until the unit is killed.
    log_line(LogLevel::error, device + ": left unmounted: cannot watch for a stop: " + errno_text(errno));
    return 1;
  }
  if (!root_folder(kStateFolder, 0755, error) || !root_folder(kBackingFolder, 0700, error)) {
    log_line(LogLevel::error, device + ": left unmounted: " + error);
    return 1;
  }
  int lock = -1;
  if (Outcome end = lock_drive(c, device, &lock)) return *end;
  Backing b;
  if (Outcome end = mount_stick(s, c, b)) return *end;
  if (Outcome end = start_host(s, c, sigfd)) return *end;

  const std::string drive = std::string(1, c.drive) + ":";
  log_line(LogLevel::notice, "drive " + drive + " is " + device + " (" + b.fs +
                                 (b.read_only ? ", read-only" : "") + "), served at " + s.mount);
  notify("READY=1\nSTATUS=Drive " + drive + " is " + device + " at " + s.mount);
  const int status = wait_for_end(s, c, sigfd);
  close(lock);  // the file stays: removing it could let two helpers each lock a file of that name
  return status;
}

}  // namespace acs::removable
