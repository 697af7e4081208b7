// acsifs: the host of drive A:. It mounts the drive from its backing folder with FUSE and runs every
// file call on it through the IFS hook chain, where a loaded guard driver decides it; beside the
// drive it serves the driver's device channel on a Unix socket.
//
// Every step that can fail (the folders, the module, the socket, the mount) runs before a daemon's
// parent returns, so the command that started it ends non-zero with the reason instead of a silent
// 0 and no drive: 1 when the host cannot start or fails while running, 2 for a wrong command line.
#include <fuse3/fuse_log.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "acsifs/device/device_modules.h"
#include "acsifs/device/device_service.h"
#include "acsifs/fuse/fuse_front.h"
#include "acsifs/fuse/startup_checks.h"
#include "acsifs/journal/host_log.h"
#include "acsifs/manager/ifsmgr.h"
#include "acsifs/program/options.h"
#include "acsifs/program/service.h"
#include "acsifs/program/socket_link.h"
#include "platform/posix/service_notify.h"

namespace {

using acs::ifs::log_line;
using acs::ifs::LogLevel;

// The signals that end the host. They wait, blocked, until the host can answer them with a clean
// unmount; from then on libfuse's handlers end the session.
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// libfuse's own messages (a failed mount, a broken connection) join the host's log; its trace of
// every request (-d) stays on standard error alone.
void fuse_message(enum fuse_log_level level, const char* format, va_list args) {
  if (level >= FUSE_LOG_DEBUG) {
    std::vfprintf(stderr, format, args);
    return;
  }
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  log_line(level <= FUSE_LOG_ERR       ? LogLevel::error
           : level == FUSE_LOG_WARNING ? LogLevel::warning
           : level == FUSE_LOG_NOTICE  ? LogLevel::notice
                                       : LogLevel::info,
           line);
}

// A daemon's word to its waiting parent. A failed start is reported when this goes, after all
// that was taken (the mount, the socket) has been given back, so the parent never ends while
// a mount it did not report is still there.
struct Start {
  int report = -1;
  int status = 1;
  ~Start() { acsifs::report_start(report, status); }
  // Ends the start-up with the reason.
  int fail(const std::string& reason) {
    log_line(LogLevel::error, reason);
    return status = 1;
  }
  // The drive is up: the parent may end with 0.
  void ready() {
    acsifs::report_start(report, 0);
    report = -1;
  }
};

std::string drive_name(const acsifs::Options& opt) {
  return std::string(1, static_cast<char>(opt.front.drive_letter & ~0x20)) + ":";
}

// What can be checked before anything is mounted or bound: the folders, and with the device
// channel the module folder and the socket's path (where it leads, when it is the package's link).
// False with the reason.
bool check_before_mount(acsifs::Options& opt, acs::ifs::StartPlan& plan, std::string& error) {
  if (acs::ifs::check_start(opt.front.drive_letter, opt.front.backing, opt.front.mountpoint, plan, error))
    return false;
  if (!opt.device) return true;
  devhost::ModuleConfig modules;
  modules.folder = opt.module_folder;
  if (!devhost::check_modules(modules, &error)) {
    error = "cannot load the driver: " + error;
    return false;
  }
  std::string served;
  if (!acsifs::socket_behind_link(opt.device_socket, served, error)) return false;
  if (served != opt.device_socket) {
    log_line(LogLevel::notice, "socket: " + opt.device_socket + " links to " + served + ", served there");
    opt.device_socket = served;
  }
  return devhost::check_socket_path(opt.device_socket, &error);
}

// The device channel beside the mounted drive. The driver is loaded and the drive locked here,
// before the drive answers its first call (that happens in run()), unless the host was told to
// start open. Null with the reason.
std::unique_ptr<devhost::DeviceService> start_device(const acsifs::Options& opt,
                                                     const std::string& mountpoint,
                                                     acs::ifs::FuseFront& front, std::string& error) {
  devhost::ServiceOptions d{opt.device_socket, opt.device_group,
                            opt.module_folder, opt.front.drive_letter,
                            mountpoint,        [&front] { front.drop_kernel_pages(); }};
  d.start_locked = !opt.start_open;
  std::unique_ptr<devhost::DeviceService> device = devhost::DeviceService::start(d, &error);
  if (!device) {
    error = "device channel: " + error;
    return nullptr;
  }
  log_line(LogLevel::notice, "socket: serving the device channel at " + opt.device_socket +
                                 (opt.device_group.empty() ? "" : " for group " + opt.device_group));
  if (opt.start_open)
    log_line(LogLevel::notice,
             "device: the drive starts open, with no driver loaded until a program opens it");
  return device;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals with no use here leave the host running; a write to a closed socket is an error of
  // that write, not the host's end.
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);

  acsifs::Options opt;
  std::string error;
  if (!acsifs::parse_options(argc, argv, opt, error)) {
    std::fputs(acsifs::usage_error_text(error).c_str(), stderr);
    return 2;
  }
  if (opt.help) {
    std::fputs(acsifs::usage(argv[0]).c_str(), stdout);
    return 0;
  }
  if (opt.version) {
    std::fputs(acsifs::version_text().c_str(), stdout);
    return 0;
  }

  // The driver this host loads installs its hook into this host's chain.
  acs::ifs::register_hook_chain();
  acs::ifs::log_open(true);
  fuse_set_log_func(fuse_message);
  Start start;
  if (!opt.foreground) {
    const int status = acsifs::fork_daemon(&start.report);
    if (status >= 0) return status;  // the parent, with the child's word
  }
  const sigset_t ending = ending_signals();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &ending, &before);
  const std::string drive = drive_name(opt);
  log_line(LogLevel::notice, "starting: drive " + drive + " from " + opt.front.backing + " at " +
                                 opt.front.mountpoint + (opt.foreground ? " (foreground)" : ""));

  acs::ifs::StartPlan plan;
  if (!check_before_mount(opt, plan, error)) return start.fail(error);

  acs::ifs::FuseFront front;
  if (front.start(opt.front, error) != 0) return start.fail(error);
  if (!front.handle_signals()) return start.fail("cannot handle signals");
  log_line(LogLevel::notice, "mounted drive " + drive + " at " + plan.mountpoint);

  std::unique_ptr<devhost::DeviceService> device;
  if (opt.device && !(device = start_device(opt, plan.mountpoint, front, error))) return start.fail(error);

  if (opt.foreground) {
    const std::string ready = "READY=1\nSTATUS=Serving drive " + drive + " at " + plan.mountpoint +
                              "\nMAINPID=" + std::to_string(getpid());
    if (!acs::posix::notify_service(ready, &error)) log_line(LogLevel::warning, error);
  } else {
    if (!acsifs::detach()) return start.fail("cannot leave the terminal");
    acs::ifs::log_to_stderr(false);
    start.ready();
  }
  // A signal that came during the start is answered now, by an unmount.
  sigprocmask(SIG_SETMASK, &before, nullptr);

  const int r = front.run();
  log_line(LogLevel::notice, "unmounted drive " + drive + " from " + plan.mountpoint);
  if (opt.foreground) acs::posix::notify_service("STOPPING=1");
  device.reset();  // closes every handle, which unloads the driver
  if (r != 0) log_line(LogLevel::error, "the session ended with an error: " + std::to_string(r));
  log_line(LogLevel::notice, "stopped");
  return r == 0 ? 0 : 1;
}
