// acsifs-removable: makes a plugged-in USB stick drive A:, guarded, and takes it down again.
//
//   acsifs-removable [--config FILE] match
//     run by udev (IMPORT{program}) for a removable USB partition with a FAT, exFAT or NTFS file
//     system: prints ACS_GUARD=1 when the settings guard this stick. A settings file that cannot
//     be read claims the stick all the same, so that a broken file never hands a stick to the
//     desktop's auto-mounter; the service then refuses it with the reason.
//   acsifs-removable [--config FILE] serve DEVICE
//     the command of acsifs-removable@DEVICE.service: mounts /dev/DEVICE privately under
//     /run/acs/backing/DEVICE (0700, root's) with nosuid,nodev,noexec, with the kernel's file
//     system where the kernel has one and a FUSE one otherwise, runs acsifs on it at the drive's
//     mount point with the device socket, and waits. SIGTERM (systemctl stop, or the device gone,
//     which stops the unit) ends it: acsifs unmounts the drive (cutting its connection if it does
//     not end in time, so a program holding a file gets an error, never a hang), then the private
//     mount is unmounted and its folder removed. It never checks or formats the stick.
//
// One stick at a time is drive A:: a second is left unmounted, and the journal says why.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "acsifs/journal/host_log.h"
#include "platform/posix/mount_table.h"
#include "platform/posix/service_notify.h"
#include "removable_config.h"
#include "tools/command_line.h"

extern char** environ;

namespace {

using acs::ifs::log_line;
using acs::ifs::LogLevel;
namespace rm = acs::removable;

#ifndef ACS_DEFAULT_CONFIG
#define ACS_DEFAULT_CONFIG "/etc/acs/acsifs.conf"
#endif
#ifndef ACS_DEFAULT_HOST
#define ACS_DEFAULT_HOST "/usr/sbin/acsifs"
#endif
#ifndef ACS_DEFAULT_MODULES
#define ACS_DEFAULT_MODULES "/usr/lib/acs"
#endif

constexpr char kStateFolder[] = "/run/acs";
constexpr char kBackingFolder[] = "/run/acs/backing";

constexpr char kProgram[] = "acsifs-removable";

void usage(FILE* out) {
  std::fputs(
      "Usage: acsifs-removable [--config FILE] match\n"
      "       acsifs-removable [--config FILE] serve DEVICE\n"
      "Serves a plugged-in USB stick as the guarded drive A: (see acsifs(8)).\n"
      "\n"
      "Commands:\n"
      "  match           for udev: prints ACS_GUARD=1 when the settings guard the\n"
      "                  stick that the device properties in the environment describe\n"
      "  serve DEVICE    for acsifs-removable@DEVICE.service: mounts /dev/DEVICE\n"
      "                  privately under /run/acs/backing/DEVICE, serves it as drive\n"
      "                  A: with acsifs until SIGTERM, then unmounts both and removes\n"
      "                  the folder\n"
      "\n"
      "Options:\n"
      "  --config FILE   the settings (default " ACS_DEFAULT_CONFIG ")\n"
      "  -h, --help      this text\n"
      "  -V, --version   the version\n",
      out);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string errno_text(int e) { return std::strerror(e); }

// ------------------------------------------------------------------------------------------------
// match

std::optional<std::string> read_line_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return std::nullopt;
  char buf[512];
  std::string s;
  if (std::fgets(buf, sizeof buf, f) != nullptr) s = buf;
  std::fclose(f);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The stick's names as USBGuard reads them: the USB device above the block device in sysfs
// (idVendor, idProduct, serial, product), else udev's own properties.
rm::DeviceIds device_ids() {
  rm::DeviceIds ids;
  const std::string devpath = env("DEVPATH");
  if (!devpath.empty() && devpath.find("..") == std::string::npos) {
    std::string dir = "/sys" + devpath;
    while (dir.size() > 4) {
      if (auto vendor = read_line_file(dir + "/idVendor")) {
        ids.vendor = *vendor;
        ids.product = read_line_file(dir + "/idProduct").value_or("");
        ids.serial = read_line_file(dir + "/serial").value_or("");
        ids.name = read_line_file(dir + "/product").value_or("");
        return ids;
      }
      dir.erase(dir.rfind('/'));
    }
  }
  ids.vendor = env("ID_VENDOR_ID");
  ids.product = env("ID_MODEL_ID");
  ids.serial = env("ID_SERIAL_SHORT");
  ids.name = env("ID_MODEL_ENC").empty() ? env("ID_MODEL") : rm::udev_decode(env("ID_MODEL_ENC"));
  return ids;
}

int match(const std::string& config_path) {
  rm::Config c;
  std::string error;
  if (!rm::load_config(config_path, c, error)) {
    log_line(LogLevel::error, "claiming the stick although the settings cannot be read: " + error);
    std::puts("ACS_GUARD=1");
    return 0;
  }
  const std::string fs = env("ID_FS_TYPE");
  if (!rm::filesystem_allowed(c, fs)) return 0;
  if (rm::guarded(c, device_ids())) std::puts("ACS_GUARD=1");
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Running other programs

// The programs the helper runs are looked for in the system's own folders only.
std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::vector<char*> c_args(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// The environment for the host and the tools: ours, without the service manager's socket, which
// is the helper's own (the host would name itself the service's main process there).
std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) == 0 || std::strncmp(*e, "PATH=", 5) == 0) continue;
    out.emplace_back(*e);
  }
  out.emplace_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  return out;
}

sigset_t g_old_mask;

// Starts a program with `args` (args[0] its path); standard output into *out when given.
pid_t spawn(std::vector<std::string> args, int* out_fd) {
  int pipefd[2] = {-1, -1};
  if (out_fd != nullptr && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> envs = child_environment();
  std::vector<char*> argv = c_args(args);
  std::vector<char*> envp = c_args(envs);
  const pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &g_old_mask, nullptr);
    if (out_fd != nullptr) dup2(pipefd[1], 1);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (out_fd != nullptr) {
    close(pipefd[1]);
    if (pid < 0) {
      close(pipefd[0]);
    } else {
      *out_fd = pipefd[0];
    }
  }
  return pid;
}

// Runs a program to its end: its exit status (-1 when it could not run), its output in *out.
int run(std::vector<std::string> args, std::string* out = nullptr) {
  int fd = -1;
  const pid_t pid = spawn(std::move(args), out != nullptr ? &fd : nullptr);
  if (pid < 0) return -1;
  if (fd >= 0) {
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) out->append(buf, static_cast<std::size_t>(n));
    close(fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ------------------------------------------------------------------------------------------------
// Mounts

using acs::posix::mount_at;

// Cuts a FUSE connection: every call waiting on it, and every later one, fails at once.
void abort_fuse_connection(unsigned minor) {
  const std::string path = "/sys/fs/fuse/connections/" + std::to_string(minor) + "/abort";
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    log_line(LogLevel::warning,
             "cannot cut the FUSE connection " + std::to_string(minor) + ": " + errno_text(errno));
    return;
  }
  if (write(fd, "1", 1) != 1)
    log_line(LogLevel::warning,
             "cannot cut the FUSE connection " + std::to_string(minor) + ": " + errno_text(errno));
  close(fd);
}

// Unmounts a mount at `path`; one still in use is detached, and a FUSE one cut, so nothing hangs.
void unmount(const std::string& path, const std::string& what) {
  auto m = mount_at(path);
  if (!m) return;
  if (umount2(path.c_str(), 0) == 0) return;
  const int e = errno;
  log_line(LogLevel::warning,
           what + " at " + path + " is still in use (" + errno_text(e) + "): detaching it");
  if (m->type.rfind("fuse", 0) == 0) abort_fuse_connection(m->minor);
  if (umount2(path.c_str(), MNT_DETACH) != 0)
    log_line(LogLevel::error, "cannot unmount " + what + " at " + path + ": " + errno_text(errno));
}

// Makes a folder owned by root with the mode, or checks that the one there is such a folder.
bool root_folder(const std::string& path, mode_t mode, std::string& error) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    error = "cannot make " + path + ": " + errno_text(errno);
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
    error = path + " is not a folder of root's";
    return false;
  }
  if ((st.st_mode & 07777) != mode && chmod(path.c_str(), mode) != 0) {
    error = "cannot set the mode of " + path + ": " + errno_text(errno);
    return false;
  }
  return true;
}

// How the stick is mounted beneath the drive.
struct Backing {
  std::string fs;      // blkid's name: vfat, exfat, ntfs
  std::string driver;  // "the kernel's vfat", "exfat-fuse (FUSE)", ...
  bool fuse = false;
  bool read_only = false;
};

bool kernel_mount(const std::string& dev, const std::string& dir, const std::string& type,
                  const std::string& options, int& error) {
  if (mount(dev.c_str(), dir.c_str(), type.c_str(), MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME,
            options.c_str()) == 0)
    return true;
  error = errno;
  return false;
}

bool mount_private(const std::string& dev, const std::string& dir, const rm::Config& c, Backing& b,
                   std::string& error) {
  const std::string owner = "uid=0,gid=0,fmask=0077,dmask=0077";
  std::string kernel_type = b.fs == "ntfs" ? "ntfs3" : b.fs;
  std::string kernel_options = owner + (b.fs == "vfat" ? ",flush,utf8" : ",iocharset=utf8");
  int e = 0;
  if (kernel_mount(dev, dir, kernel_type, kernel_options, e)) {
    b.driver = "the kernel's " + kernel_type;
    return true;
  }
  if (e != ENODEV) {
    error = "the kernel's " + kernel_type + " cannot mount it: " + errno_text(e);
    return false;
  }
  // No such file system in the kernel: a FUSE one.
  std::vector<std::string> args;
  const std::string safe = "nosuid,nodev,noexec,noatime";
  if (b.fs == "exfat") {
    args = {find_program("mount.exfat-fuse"), "-o", safe + "," + owner, dev, dir};
    b.driver = "exfat-fuse (FUSE; the kernel has no exfat)";
  } else if (b.fs == "vfat") {
    b.read_only = !c.fusefat_write;
    args = {find_program("fusefat"), "-o",
            std::string(b.read_only ? "ro" : "rw+") + "," + safe + ",uid=0,gid=0,umask=0077", dev, dir};
    b.driver =
        std::string("fusefat (FUSE; the kernel has no vfat)") +
        (b.read_only ? ", read-only: fusefat writes wrong short names (fusefat-write yes allows writing)"
                     : "");
  } else {
    args = {find_program("ntfs-3g"), "-o", safe + ",uid=0,gid=0,umask=0077", dev, dir};
    b.driver = "ntfs-3g (FUSE; the kernel has no ntfs3)";
  }
  if (args[0].empty()) {
    error = "the kernel has no " + kernel_type + " and the FUSE program for " + b.fs + " is not installed";
    return false;
  }
  b.fuse = true;
  const int status = run(args);
  if (status != 0 || !mount_at(dir)) {
    error = args[0] + " cannot mount it (exit status " + std::to_string(status) + ")";
    return false;
  }
  // Not every FUSE program passes nosuid, nodev and noexec on to its mount: they are set on the
  // mount point itself.
  if (mount(nullptr, dir.c_str(), nullptr,
            MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME |
                (b.read_only ? MS_RDONLY : 0),
            nullptr) != 0) {
    error = "cannot make the mount nosuid, nodev and noexec: " + errno_text(errno);
    umount2(dir.c_str(), MNT_DETACH);
    return false;
  }
  return true;
}

// What of the DOS attributes the stick keeps, said once in the journal.
std::string attributes_note(const Backing& b) {
  if (b.fs == "vfat" && !b.fuse)
    return "DOS attributes are the FAT file system's own bits, kept on the stick";
  if (b.fs == "exfat")
    return "DOS attributes: this exFAT driver stores none, so read-only, hidden, system and archive set "
           "through the drive are kept in memory until the stick is removed; names, folders, data and "
           "times are kept on the stick";
  if (b.fs == "vfat")
    return "DOS attributes: fusefat stores none, so those set through the drive are kept in memory until the "
           "stick is removed";
  return "DOS attributes are kept in user.DOSATTRIB where the file system stores it, in memory otherwise";
}

// ------------------------------------------------------------------------------------------------
// The service manager

// A failed word is logged: the unit's start or stop then waits for its time-out, and the journal
// says why.
void notify(const std::string& state) {
  std::string error;
  if (!acs::posix::notify_service(state, &error)) log_line(LogLevel::warning, error);
}

// ------------------------------------------------------------------------------------------------
// serve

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

void take_down(Served& s, const rm::Config& c) {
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
Outcome lock_drive(const rm::Config& c, const std::string& device, int* lock) {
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
Outcome mount_stick(Served& s, const rm::Config& c, Backing& b) {
  const std::string& device = s.device;
  std::string fs;
  run({find_program("blkid"), "-p", "-s", "TYPE", "-o", "value", s.dev_path}, &fs);
  while (!fs.empty() && (fs.back() == '\n' || fs.back() == ' ')) fs.pop_back();
  if (fs.empty() || !rm::filesystem_allowed(c, fs)) {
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
std::vector<std::string> host_arguments(const Served& s, const rm::Config& c) {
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
Outcome start_host(Served& s, const rm::Config& c, int sigfd) {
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
int wait_for_end(Served& s, const rm::Config& c, int sigfd) {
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

// Signals are taken through a descriptor from here on, so a stop during the start is seen; -1
// when none can be had.
int ending_signals() {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  sigprocmask(SIG_BLOCK, &ending, &g_old_mask);
  return signalfd(-1, &ending, SFD_CLOEXEC);
}

int serve(const std::string& config_path, const std::string& device) {
  if (!rm::valid_device_name(device)) {
    log_line(LogLevel::error, "not a device name: " + device);
    return 2;
  }
  rm::Config c;
  c.modules = ACS_DEFAULT_MODULES;
  c.host = ACS_DEFAULT_HOST;
  std::string error;
  if (!rm::load_config(config_path, c, error)) {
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

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string config = ACS_DEFAULT_CONFIG;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    }
    if (a == "-V" || a == "--version") {
      std::fputs(acs::cli::version_text(kProgram).c_str(), stdout);
      return 0;
    }
    if (a == "--config" || a == "--config=") {
      if (a == "--config" && i + 1 < argc && argv[i + 1][0] != '\0') {
        config = argv[++i];
      } else {
        return acs::cli::usage_error(kProgram, "--config needs the settings file");
      }
    } else if (a.rfind("--config=", 0) == 0) {
      config = a.substr(9);
    } else if (a.size() > 1 && a[0] == '-') {
      return acs::cli::usage_error(kProgram, "unknown option " + a);
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return acs::cli::usage_error(kProgram, "missing the command: match, or serve DEVICE");
  if (args[0] != "match" && args[0] != "serve") {
    return acs::cli::usage_error(kProgram, "unknown command " + args[0] + " (match, or serve DEVICE)");
  }
  if (args[0] == "match" && args.size() > 1) {
    return acs::cli::usage_error(kProgram, "unexpected argument " + args[1] + " (match takes none)");
  }
  if (args[0] == "serve" && args.size() != 2) {
    return acs::cli::usage_error(
        kProgram, args.size() < 2 ? "serve needs the DEVICE, such as sdb1"
                                  : "unexpected argument " + args[2] + " (serve takes one DEVICE)");
  }
  // Under systemd standard error is the journal already; elsewhere it carries a copy of each line.
  acs::ifs::log_open(env("JOURNAL_STREAM").empty(), "acsifs-removable");
  return args[0] == "match" ? match(config) : serve(config, args[1]);
}
