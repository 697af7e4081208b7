// acsdesk-session: runs acsdesk on a person's display as the system account acsdesk.
//
//   acsdesk-session [options] DATA-FOLDER [ACSDESK-PROGRAM]
//
// The person at the display is the one being guarded, so acsdesk never runs as that person: it runs
// as the account `acsdesk`, which owns the data folder (users, keys, event log) and is the only
// member of the group allowed on the host's device socket. This command (root only):
//   1. checks the account, the data folder (a folder of the account's, mode 0700) and the program
//      (owned by root, and neither it nor a folder above it writable by anybody else);
//   2. opens the display to the account alone (xhost +SI:localuser:acsdesk), unless it already was,
//      and notes in /run/acsdesk-session that a launcher did (and which launchers run there);
//      or, on a Wayland display (--wayland-display), connects to the compositor's socket with the
//      rights of the socket's owner and hands the program that one connection (WAYLAND_SOCKET):
//      the account is given no right on the socket or its folder, so there is nothing to take
//      back however this command ends, and no X grant is made;
//   3. runs the program as the account (its uid, group and groups, no capability, no new
//      privileges), in the data folder, with a clean environment: DISPLAY (or on Wayland
//      QT_QPA_PLATFORM=wayland and the connection, no DISPLAY), a private HOME and
//      XDG_RUNTIME_DIR, XAUTHORITY only when the given file is readable by the account or after
//      the display's cookie was copied for it, ACS_DEVICE_SOCKET with --socket,
//      QT_LINUX_ACCESSIBILITY_ALWAYS_ON, and the sanitizers' ASAN_, LSAN_ and UBSAN_OPTIONS, when
//      they are set here; no session bus (so that none is started for the account behind its
//      back), or with --a11y a session bus of the account's own, with its accessibility bus
//      started, so that assistive programs (root's, as the accessibility bus lets in) find acsdesk
//      through the display;
//   4. passes SIGINT, SIGTERM and SIGHUP on to the program and waits for it; the program (and the
//      bus) are also sent SIGTERM by the kernel should this command die first;
//   5. closes the display to the account again (when a launcher opened it and no other one runs
//      there), removes its private folder (with the cookie's copy), and exits with the program's
//      status (128 + N when signal N ended it). Killed outright, it leaves this to a guard process
//      of its own, and what a guard could not do is done by the next launcher on that display.
// A signal before the program runs ends the command as that signal does, after the same clean-up.
// It changes nothing else on the machine, and it never makes the account (the bring-up does).
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/fd.h"
#include "platform/posix/trusted_path.h"
#include "tools/acsdesk-session/options.h"
#include "tools/acsdesk-session/process.h"
#include "tools/acsdesk-session/records.h"
#include "tools/command_line.h"

namespace {

using acs::posix::Fd;
namespace s = acs::session;

constexpr int kHelperMs = 30000;  // a display that does not answer is not waited for longer
constexpr int kBusMs = 60000;

// How the command ends early: a refusal (said already) or one of the signals that end it.
struct Ended {
  int status = 1;
  int signal = 0;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", s::kMe, why.c_str());
  throw Ended{1, 0};
}

std::string getenv_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The program's environment: one value a name, the later one kept.
void set_env(std::vector<std::string>* env, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  for (auto& v : *env)
    if (v.compare(0, prefix.size(), prefix) == 0) {
      v = prefix + value;
      return;
    }
  env->push_back(prefix + value);
}

bool all_digits(const std::string& t) {
  if (t.empty()) return false;
  for (const char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class Launcher {
 public:
  Launcher(s::Options o, int signals) : o_(std::move(o)), signals_(signals) {}
  ~Launcher() { teardown(); }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  int run();

 private:
  void check_root();
  void check_account();
  void check_data();
  void check_program();
  void check_wayland();
  void prepare_records();
  void open_display();
  void close_display();
  void start_guard();
  std::vector<std::string> environment();
  void start_bus(std::vector<std::string>* env);
  int start_and_wait(const std::vector<std::string>& env);
  void teardown();

  // Ends the command when one of its signals came meanwhile.
  void check_signals();
  // Runs a check as the account, in a child of its rights alone: true when it passes.
  bool as_account(int (*check)(const std::string&), const std::string& path);
  // The environment of root's helpers that speak to the display.
  std::vector<std::string> display_env() const;
  int xhost(const std::vector<std::string>& args, std::string* output = nullptr);

  s::Options o_;
  int signals_;
  s::Account account_;
  std::string wayland_path_;
  uid_t wayland_uid_ = 0;
  gid_t wayland_gid_ = 0;
  s::Records records_;
  bool records_open_ = false;
  std::string runtime_;
  std::string hosts_;
  Fd guard_pipe_;  // its other end is the guard's: its end tells the guard this command ended
  s::Child guard_;
  Fd log_;
  s::Child bus_;
  s::Child desk_;
};

void Launcher::check_signals() {
  signalfd_siginfo si{};
  if (read(signals_, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
    throw Ended{128 + static_cast<int>(si.ssi_signo), static_cast<int>(si.ssi_signo)};
}

std::vector<std::string> Launcher::display_env() const {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DISPLAY=" + o_.display};
  const std::string home = getenv_or_empty("HOME");
  if (!home.empty()) env.push_back("HOME=" + home);
  if (!o_.xauthority.empty()) env.push_back("XAUTHORITY=" + o_.xauthority);
  return env;
}

int Launcher::xhost(const std::vector<std::string>& args, std::string* output) {
  s::Spawn x;
  x.argv = {"/usr/bin/xhost"};
  x.argv.insert(x.argv.end(), args.begin(), args.end());
  x.env = display_env();
  if (output == nullptr) x.out = x.err = s::kDevNull;
  return s::run_helper(x, kHelperMs, output, true);
}

bool Launcher::as_account(int (*check)(const std::string&), const std::string& path) {
  s::Spawn c;
  c.as = &account_;
  c.body = [check, path] { return check(path); };
  s::Child child;
  std::string why;
  if (!s::Child::start(c, &child, &why)) return false;
  child.wait(-1);
  return child.status() == 0;
}

void Launcher::check_root() {
  if (geteuid() != 0) die("must run as root (it runs acsdesk as the account '" + o_.account + "')");
  // On a Wayland display the X display is left alone: no grant, and the program never sees it.
  if (!o_.wayland.empty()) o_.display = o_.xauthority = "";
  if (o_.display.empty() && o_.wayland.empty())
    die("no display: give --display or set DISPLAY (or --wayland-display)");
  // Only names and numbers: the display is handed to xhost and put into the program's environment.
  if (o_.wayland.empty() && !s::display_name_ok(o_.display)) die("not a display name: " + o_.display);
}

void Launcher::check_account() {
  passwd* pw = getpwnam(o_.account.c_str());
  if (pw == nullptr && all_digits(o_.account)) pw = getpwuid(static_cast<uid_t>(std::strtoul(o_.account.c_str(), nullptr, 10)));
  if (pw == nullptr)
    die("no account '" + o_.account + "' (the bring-up makes it: useradd --system " + o_.account + ")");
  account_ = {pw->pw_name, pw->pw_uid, pw->pw_gid};
  if (account_.uid == 0) die("the account '" + o_.account + "' must not be root");
}

int can_run(const std::string& path) { return access(path.c_str(), X_OK) == 0 ? 0 : 1; }
int can_read(const std::string& path) { return access(path.c_str(), R_OK) == 0 ? 0 : 1; }
int can_use(const std::string& path) { return access(path.c_str(), R_OK | W_OK | X_OK) == 0 ? 0 : 1; }

// The data folder: the account's alone, so that nobody else reads the keys or rewrites the users.
void Launcher::check_data() {
  struct stat st {}, lst {};
  if (stat(o_.data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || lstat(o_.data.c_str(), &lst) != 0 ||
      S_ISLNK(lst.st_mode))
    die("no data folder " + o_.data + " (make one with acsinit)");
  char real[PATH_MAX];
  if (realpath(o_.data.c_str(), real) == nullptr) die("no data folder " + o_.data + " (make one with acsinit)");
  o_.data = real;
  if (stat(o_.data.c_str(), &st) != 0 || st.st_uid != account_.uid || (st.st_mode & 07777) != 0700)
    die("the data folder " + o_.data + " must belong to '" + o_.account + "' with mode 0700: chown -R " + o_.account +
        ": '" + o_.data + "' && chmod 700 '" + o_.data + "'");
  // A folder above it closed to the account would leave the program with no data at all.
  if (!as_account(can_use, o_.data))
    die("the account '" + o_.account + "' cannot reach its data folder " + o_.data +
        " (a folder on its way closed to it?)");
}

// The program runs with the account's rights: whoever could replace it, or a folder on its way,
// would run code as the account. Root must own it all, writable by nobody else (a sticky folder
// such as /tmp aside, for the folders above).
void Launcher::check_program() {
  struct stat st {};
  if (stat(o_.program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    die("no program " + o_.program);
  char real[PATH_MAX];
  if (realpath(o_.program.c_str(), real) == nullptr) die("no program " + o_.program);
  o_.program = real;
  std::string why, where;
  if (!acs::posix::trusted_path(o_.program, acs::posix::TrustedKind::file, acs::posix::TrustRule{}, &why, &where)) {
    if (where.empty() || where == o_.program) die(o_.program + " must belong to root and be writable by root only");
    die("the folder " + where + " must belong to root and be writable by root only (it holds " + o_.program + ")");
  }
  if (!as_account(can_run, o_.program))
    die("the account '" + o_.account + "' cannot run " + o_.program + " (a folder on its way closed to it?)");
}

// The Wayland display: the compositor's socket, found as Wayland clients find it (a path, or a name
// in XDG_RUNTIME_DIR). The connection is made with the rights of the socket's owner, the person
// whose session it is, so it reaches nothing that person could not; root's and the account's own
// sockets are refused, since connecting as either would lend the program rights beyond the
// person's.
void Launcher::check_wayland() {
  if (o_.wayland.empty()) return;
  if (!s::wayland_name_ok(o_.wayland)) die("not a Wayland display name: " + o_.wayland);
  std::string why;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!s::wayland_socket_path(o_.wayland, runtime, &wayland_path_, &why)) die(why);
  struct stat st {};
  if (lstat(wayland_path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    die("no Wayland display at " + wayland_path_ + " (is the compositor running, and is it the person's session?)");
  if (st.st_uid == 0 || st.st_uid == account_.uid) {
    const passwd* owner = getpwuid(st.st_uid);
    die("the Wayland display " + wayland_path_ + " belongs to " +
        (owner != nullptr ? std::string(owner->pw_name) : "uid " + std::to_string(st.st_uid)) +
        ", not to a person: give the socket of the person's own session");
  }
  const passwd* owner = getpwuid(st.st_uid);
  if (owner == nullptr)
    die("the Wayland display " + wayland_path_ + " belongs to uid " + std::to_string(st.st_uid) + ", which is no account");
  wayland_uid_ = st.st_uid;
  wayland_gid_ = owner->pw_gid;
}

void Launcher::prepare_records() {
  // (On Wayland, where nothing is granted, by the compositor's socket.)
  const std::string key = o_.wayland.empty() ? s::display_key(o_.display) : s::wayland_key(wayland_path_);
  std::string why;
  if (!records_.open(s::kRecordsFolder, key, getpid(), &why)) die(why);
  records_open_ = true;
  char made[] = "/tmp/acsdesk-session.XXXXXX";
  if (mkdtemp(made) == nullptr) die("cannot make a private folder in /tmp");
  runtime_ = made;
  if (chown(runtime_.c_str(), account_.uid, account_.gid) != 0 || chmod(runtime_.c_str(), 0700) != 0)
    die("cannot give the private folder " + runtime_ + " to '" + o_.account + "'");
}

// Opens the display to the account alone (server-interpreted: the X server checks the peer's uid
// on the local socket) unless it is open to it already, and notes this launcher.
void Launcher::open_display() {
  if (o_.wayland.empty() && xhost({}, &hosts_) != 0)
    die("cannot open the display " + o_.display + " (" + first_line(hosts_) +
        "): give the person's X authority file with --xauthority, or run from the person's session");
  check_signals();
  s::Records::Locked held(records_);
  records_.clear_stale();
  const std::string grant = "SI:localuser:" + o_.account;
  bool granted = false;
  for (std::size_t at = 0; at < hosts_.size();) {
    std::size_t end = hosts_.find('\n', at);
    if (end == std::string::npos) end = hosts_.size();
    if (hosts_.compare(at, end - at, grant) == 0 && end - at == grant.size()) granted = true;
    at = end + 1;
  }
  if (o_.wayland.empty() && !granted) {
    if (xhost({"+" + grant}) != 0)
      die("cannot open the display " + o_.display + " to '" + o_.account + "' (xhost +" + grant + " failed)");
    records_.mark();
  }
  records_.write_own(runtime_);
}

// The end of this launcher: its record and private folder go, and the last launcher on the
// display closes a grant the launchers made.
void Launcher::close_display() {
  if (!records_open_ || !records_.own_exists()) return;
  records_.remove_own();
  if (records_.marked() && !records_.others_alive()) {
    // A display that has gone meanwhile (a private one taken down at the same signal) needs no
    // closing.
    const std::string grant = "-SI:localuser:" + o_.account;
    if (xhost({grant}) != 0 && xhost({}) == 0)
      std::fprintf(stderr, "%s: could not close the display %s to '%s' again: xhost %s\n", s::kMe, o_.display.c_str(),
                   o_.account.c_str(), grant.c_str());
    else
      records_.unmark();
  }
  s::remove_tree(runtime_);
}

// A guard that does this launcher's end should it be killed (SIGKILL leaves no clean-up to run):
// it waits for the end of a pipe only this launcher holds, and ignores the signals that end it.
void Launcher::start_guard() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) die(std::string("cannot make a pipe: ") + std::strerror(errno));
  Fd read_end(p[0]);
  guard_pipe_ = Fd(p[1]);
  s::Spawn g;
  const int mine = guard_pipe_.get(), theirs = read_end.get();
  g.body = [this, mine, theirs] {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_IGN);
    prctl(PR_SET_NAME, "acsdesk-guard", 0, 0, 0);
    close(mine);
    char buf[64];
    for (;;) {
      const ssize_t n = read(theirs, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    if (records_.own_exists()) {
      s::Records::Locked held(records_);
      close_display();
    }
    return 0;
  };
  std::string why;
  if (!s::Child::start(g, &guard_, &why)) die("cannot start the guard: " + why);
}

std::vector<std::string> Launcher::environment() {
  std::vector<std::string> env = {"HOME=" + runtime_, "XDG_RUNTIME_DIR=" + runtime_, "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "LANG=C.UTF-8"};
  if (!o_.wayland.empty()) {
    // Qt's wayland platform alone: a program that cannot reach the compositor ends, and never
    // falls back to an X display.
    set_env(&env, "QT_QPA_PLATFORM", "wayland");
    set_env(&env, "WAYLAND_SOCKET", "3");
  } else {
    set_env(&env, "DISPLAY", o_.display);
  }
  // A display reached another way than the local socket (an SSH forward) needs its cookie.
  struct stat st {};
  if (!o_.xauthority.empty() && stat(o_.xauthority.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (as_account(can_read, o_.xauthority)) {
      set_env(&env, "XAUTHORITY", o_.xauthority);
    } else {
      s::Spawn extract;
      extract.argv = {"/usr/bin/xauth", "-f", o_.xauthority, "nextract", "-", o_.display};
      extract.env = display_env();
      extract.err = s::kDevNull;
      std::string cookie;
      if (s::run_helper(extract, kHelperMs, &cookie) == 0) {
        while (!cookie.empty() && cookie.back() == '\n') cookie.pop_back();
        if (!cookie.empty()) {
          s::Spawn merge;
          merge.argv = {"/usr/bin/xauth", "-q", "-f", runtime_ + "/Xauthority", "nmerge", "-"};
          merge.env = {"HOME=" + runtime_};
          merge.as = &account_;
          merge.out = merge.err = s::kDevNull;
          const std::string input = cookie + "\n";
          if (s::run_helper(merge, kHelperMs, nullptr, false, &input) == 0)
            set_env(&env, "XAUTHORITY", runtime_ + "/Xauthority");
        }
      }
    }
  }
  check_signals();
  if (!o_.socket.empty()) set_env(&env, "ACS_DEVICE_SOCKET", o_.socket);
  return env;
}

// The bus lives in the private folder; the accessibility bus is started on it before the program
// asks, and both end with the session bus at the clean-up (or, should this command be killed, at
// the kernel's word). What the bus says goes to the program's log.
void Launcher::start_bus(std::vector<std::string>* env) {
  if (!o_.a11y) {
    // No session bus: without an address libdbus would start one of the account's own
    // (dbus-launch --autolaunch) that outlives the program.
    set_env(env, "DBUS_SESSION_BUS_ADDRESS", "disabled:");
    return;
  }
  const int bus_log = log_.valid() ? log_.get() : s::kInherit;
  const std::string refused = "cannot start a session bus for '" + o_.account + "' (apt-get install dbus at-spi2-core)";
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) die(refused);
  Fd address_read(p[0]), address_write(p[1]);
  s::Spawn bus;
  bus.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=3", "--address=unix:dir=" + runtime_};
  bus.env = {"HOME=" + runtime_, "XDG_RUNTIME_DIR=" + runtime_, "PATH=/usr/bin:/bin", "DISPLAY=" + o_.display};
  bus.as = &account_;
  bus.end_with_launcher = true;
  // Apart from the caller's group, as a bus that forks away is: a Ctrl-C for the caller does not
  // take acsdesk's bus from under it, and what the bus activates is not counted as the caller's.
  bus.own_session = true;
  bus.out = bus.err = bus_log;
  bus.pass = {{address_write.get(), 3}};
  std::string why;
  if (!s::Child::start(bus, &bus_, &why)) die(refused + ": " + why);
  address_write.reset();
  // Its address, once it serves.
  std::string address;
  for (;;) {
    pollfd fds[2] = {{address_read.get(), POLLIN, 0}, {signals_, POLLIN, 0}};
    const int r = poll(fds, 2, kBusMs);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) die(refused + ": it gave no address within a minute");
    if (fds[1].revents != 0) check_signals();
    if (fds[0].revents == 0) continue;
    char buf[512];
    const ssize_t n = read(address_read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die(refused);
    address.append(buf, static_cast<std::size_t>(n));
    if (address.find('\n') != std::string::npos) break;
  }
  address = first_line(address);
  {
    s::Records::Locked held(records_);
    records_.write_own(runtime_, bus_.pid());
  }
  s::Spawn ask;
  ask.argv = {"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
              "org.a11y.Bus.GetAddress"};
  ask.env = {"HOME=" + runtime_, "XDG_RUNTIME_DIR=" + runtime_, "DISPLAY=" + o_.display, "DBUS_SESSION_BUS_ADDRESS=" + address};
  ask.as = &account_;
  ask.out = s::kDevNull;
  ask.err = bus_log;
  if (s::run_helper(ask, kBusMs) != 0) die("the accessibility bus did not start (apt-get install at-spi2-core)");
  check_signals();
  set_env(env, "DBUS_SESSION_BUS_ADDRESS", address);
  set_env(env, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
}

int Launcher::start_and_wait(const std::vector<std::string>& env) {
  s::Spawn desk;
  desk.argv = {o_.program};
  desk.env = env;
  desk.folder = o_.data;
  desk.as = &account_;
  desk.end_with_launcher = true;
  if (log_.valid()) desk.out = desk.err = log_.get();
  if (!o_.wayland.empty()) {
    // Connects with the owner's uid and group, hands the connection on as descriptor 3, and takes
    // root's rights back for the drop to the account.
    const std::string path = wayland_path_;
    const uid_t uid = wayland_uid_;
    const gid_t gid = wayland_gid_;
    desk.first = [path, uid, gid]() -> std::string {
      const auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
      if (setgroups(1, &gid) != 0 || setegid(gid) != 0 || seteuid(uid) != 0)
        return failed("cannot take the rights of uid " + std::to_string(uid));
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return failed("no socket");
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return failed("cannot connect to the Wayland display " + path);
      if (seteuid(0) != 0 || setegid(0) != 0) return failed("cannot take root's rights back");
      if (fd != 3) {
        if (dup2(fd, 3) < 0) return failed("cannot place the connection");
        close(fd);
      } else if (fcntl(fd, F_SETFD, 0) != 0) {
        return failed("cannot hand the connection on");
      }
      return "";
    };
  }
  std::string why;
  if (!s::Child::start(desk, &desk_, &why)) die(why);
  // Signals for this command go on to the program, which is waited for until it ends.
  for (;;) {
    pollfd fds[2] = {{signals_, POLLIN, 0}, {desk_.ended_fd(), POLLIN, 0}};
    const int r = poll(fds, 2, desk_.ended_fd() >= 0 ? -1 : 1000);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && fds[0].revents != 0) {
      signalfd_siginfo si{};
      if (read(signals_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) desk_.signal(static_cast<int>(si.ssi_signo));
    }
    if (desk_.wait(0)) break;
  }
  desk_.wait(-1);
  return desk_.status();
}

int Launcher::run() {
  check_root();
  check_account();
  check_data();
  check_program();
  check_wayland();
  check_signals();
  prepare_records();
  open_display();
  start_guard();
  if (!o_.log.empty()) {
    log_ = Fd(open(o_.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
    if (!log_.valid()) die("cannot open the log " + o_.log + ": " + std::strerror(errno));
  }
  std::vector<std::string> env = environment();
  start_bus(&env);
  // The sanitizers' settings, for a test build of the program (a release build never reads them).
  for (const char* v : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON"}) {
    const std::string value = getenv_or_empty(v);
    if (!value.empty()) set_env(&env, v, value);
  }
  check_signals();
  return start_and_wait(env);
}

// On every road out, in this order: the program (when it still runs) and the bus end, the display
// is closed again and the private folder removed, and the guard, with nothing left to do, ends.
void Launcher::teardown() {
  desk_.stop();
  bus_.stop();
  if (records_open_) {
    s::Records::Locked held(records_);
    close_display();
  }
  if (!runtime_.empty()) s::remove_tree(runtime_);
  guard_pipe_.reset();
  if (guard_.running() && !guard_.wait(120000)) guard_.stop();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const s::CommandLine line = s::parse_command_line(args, std::getenv("DISPLAY"), std::getenv("XAUTHORITY"));
  if (line.what == s::Parsed::help) {
    std::fputs(s::usage_text().c_str(), stdout);
    return 0;
  }
  if (line.what == s::Parsed::wrong) return acs::cli::usage_error(s::kMe, line.reason);

  const Fd signals(s::take_ending_signals());
  if (!signals.valid()) {
    std::fprintf(stderr, "%s: cannot read its signals: %s\n", s::kMe, std::strerror(errno));
    return 1;
  }
  Ended ended;
  try {
    Launcher launcher(line.options, signals.get());
    try {
      return launcher.run();
    } catch (const Ended& e) {
      ended = e;  // the launcher's clean-up runs as it goes
    }
  } catch (const Ended& e) {
    ended = e;
  }
  if (ended.signal != 0) {
    // Ended as the signal ends a program, so that the caller sees the same.
    std::fflush(nullptr);
    ::signal(ended.signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, ended.signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(ended.signal);
  }
  return ended.status;
}
