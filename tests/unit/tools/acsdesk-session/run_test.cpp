// The real launcher running a program: on a Wayland display of a stand-in compositor (a listening
// socket of another account's, `daemon`), with the account `nobody`, so that no X server, no
// compositor and no account acsdesk is needed. The program is a small Python one that writes down
// what it was given (its ids, capabilities, folder, environment, descriptors) and then exits or
// waits for a signal as told. Shown: the program runs as the account with nothing of root's and
// a clean environment, its one connection was made with the socket owner's rights, no descriptor
// of the launcher's caller reaches it, its status (or its signal) is the launcher's, the signals
// of the launcher reach it, and on every end (also a launcher killed outright) the private
// folder and the launcher's record go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

constexpr int kBoundSeconds = 120;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_for(const std::function<bool()>& condition, int seconds = kBoundSeconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The program: writes what it was given to OUT/info (one "key value" a line), then does what
// OUT/mode says: "exit N", or "wait" (until SIGTERM, SIGINT or SIGHUP, noted in OUT/signal, then
// ended by that signal).
const char* kProgram = R"(#!/usr/bin/python3 -I
import os, signal, socket, sys
OUT = sys.argv[0] + ".out"
lines = ["uid %d %d %d" % os.getresuid(), "gid %d %d %d" % os.getresgid(), "cwd " + os.getcwd()]
lines += ["env " + k + "=" + v for k, v in sorted(os.environ.items())]
for line in open("/proc/self/status"):
    if line.startswith(("Cap", "NoNewPrivs")):
        lines.append("status " + " ".join(line.split()))
for fd in sorted(int(f) for f in os.listdir("/proc/self/fd")):
    try:
        lines.append("fd %d %s" % (fd, os.readlink("/proc/self/fd/%d" % fd)))
    except OSError:
        pass
try:
    lines.append("peer " + socket.socket(fileno=3).getpeername())
except OSError as e:
    lines.append("peer none %s" % e)
with open(OUT + "/info.new", "w") as f:
    f.write("\n".join(lines) + "\n")
os.rename(OUT + "/info.new", OUT + "/info")
mode = open(OUT + "/mode").read().split()
if mode[0] == "exit":
    sys.exit(int(mode[1]))
def ended(number, frame):
    open(OUT + "/signal", "w").write(signal.Signals(number).name)
    signal.signal(number, signal.SIG_DFL)
    os.kill(os.getpid(), number)
for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(s, ended)
while True:
    signal.pause()
)";

class LauncherRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the launcher runs as root only";
    nobody_ = getpwnam("nobody") ? *getpwnam("nobody") : passwd{};
    person_ = getpwnam("daemon") ? *getpwnam("daemon") : passwd{};
    if (nobody_.pw_uid == 0 || person_.pw_uid == 0) GTEST_SKIP() << "needs the accounts nobody and daemon";
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/python3";
    base_ = dir_.path().string();
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    data_ = base_ + "/data";
    program_ = base_ + "/desk";
    out_ = program_ + ".out";
    for (const auto& d : {data_, out_}) {
      ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
      ASSERT_EQ(chown(d.c_str(), nobody_.pw_uid, nobody_.pw_gid), 0);
    }
    std::ofstream(program_) << kProgram;
    ASSERT_EQ(chmod(program_.c_str(), 0755), 0);
    // The compositor's socket, the person's.
    const std::string w = base_ + "/w";
    ASSERT_EQ(mkdir(w.c_str(), 0755), 0);
    socket_path_ = w + "/wayland-0";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket_path_.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_EQ(listen(listener_, 4), 0);
    ASSERT_EQ(chown(socket_path_.c_str(), person_.pw_uid, person_.pw_gid), 0);
    ASSERT_EQ(chmod(socket_path_.c_str(), 0700), 0);  // the person's alone
    std::string key = "wayland" + socket_path_;
    for (char& c : key)
      if (c == '/') c = '_';
    record_prefix_ = "/run/acsdesk-session/" + key + ".launcher.";
  }
  void TearDown() override {
    if (launcher_ > 0) {
      kill(launcher_, SIGKILL);
      waitpid(launcher_, nullptr, 0);
    }
    if (listener_ >= 0) close(listener_);
    for (int fd : accepted_) close(fd);
  }

  void mode(const std::string& m) {
    const std::string path = out_ + "/mode";
    std::ofstream(path) << m << "\n";
    ASSERT_EQ(chown(path.c_str(), nobody_.pw_uid, nobody_.pw_gid), 0);
  }

  // Starts the launcher as a caller would, with a descriptor of the caller's (7) left open
  // without close-on-exec, and the environment given.
  void start(const std::vector<std::string>& env) {
    const std::vector<std::string> args = {ACSDESK_SESSION, "--account", "nobody", "--wayland-display",
                                           socket_path_,    "--log",     base_ + "/log", data_, program_};
    launcher_ = fork();
    if (launcher_ == 0) {
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(null, 7);
      std::vector<char*> argv, envp;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      execve(ACSDESK_SESSION, argv.data(), envp.data());
      _exit(127);
    }
  }

  // Whether the launcher has ended (it is left to be reaped).
  bool launcher_ended() {
    siginfo_t si{};
    return waitid(P_PID, static_cast<id_t>(launcher_), &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid != 0;
  }

  // The connection the launcher made to the stand-in compositor, and the uid it was made with.
  uid_t accept_connection() {
    pollfd p{listener_, POLLIN, 0};
    if (!wait_for([&] { return poll(&p, 1, 0) == 1 || launcher_ended(); }) || poll(&p, 1, 0) != 1)
      return static_cast<uid_t>(-1);
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return static_cast<uid_t>(-1);
    accepted_.push_back(fd);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return static_cast<uid_t>(-1);
    return cred.uid;
  }

  // What the program wrote down, key by key (several values of a key in their order).
  std::multimap<std::string, std::string> info() {
    std::multimap<std::string, std::string> m;
    const auto written = [&] { return access((out_ + "/info").c_str(), F_OK) == 0; };
    if (!wait_for([&] { return written() || launcher_ended(); }) || !written()) return m;
    std::istringstream in(read_file(out_ + "/info"));
    for (std::string line; std::getline(in, line);) {
      const std::size_t space = line.find(' ');
      m.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
    return m;
  }

  // The launcher's exit status, or 128 + N when signal N ended it; -1 when it did not end.
  int launcher_status() {
    int status = 0;
    pid_t r = 0;
    if (!wait_for([&] { return (r = waitpid(launcher_, &status, WNOHANG)) != 0; })) return -1;
    launcher_ = -1;
    if (r < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  bool a_record_left() {
    const std::string folder = "/run/acsdesk-session";
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().string().rfind(record_prefix_, 0) == 0) found = true;
    return found;
  }

  static std::string value(const std::multimap<std::string, std::string>& m, const std::string& key) {
    const auto it = m.find(key);
    return it == m.end() ? "(none)" : it->second;
  }
  static std::vector<std::string> values(const std::multimap<std::string, std::string>& m, const std::string& key) {
    std::vector<std::string> v;
    for (auto [it, end] = m.equal_range(key); it != end; ++it) v.push_back(it->second);
    return v;
  }

  testing_support::TempDir dir_{testing_support::TempDir::Enter::no};
  passwd nobody_{}, person_{};
  std::string base_, data_, program_, out_, socket_path_, record_prefix_;
  int listener_ = -1;
  std::vector<int> accepted_;
  pid_t launcher_ = -1;
};

TEST_F(LauncherRun, TheProgramRunsAsTheAccountWithNothingOfRootsAndOneConnectionOfThePersons) {
  mode("exit 0");
  start({"PATH=/usr/bin:/bin", "UBSAN_OPTIONS=print_stacktrace=1", "SECRET=of-the-caller", "DISPLAY=:5",
         "XAUTHORITY=/root/.Xauthority", "XDG_RUNTIME_DIR=/run/user/0", "HOME=/root"});
  EXPECT_EQ(accept_connection(), person_.pw_uid) << "the connection was not made with the socket owner's rights";
  const auto m = info();
  ASSERT_FALSE(m.empty()) << "the program wrote nothing; the launcher's log: " << read_file(base_ + "/log");
  const std::string uid = std::to_string(nobody_.pw_uid), gid = std::to_string(nobody_.pw_gid);
  EXPECT_EQ(value(m, "uid"), uid + " " + uid + " " + uid);
  EXPECT_EQ(value(m, "gid"), gid + " " + gid + " " + gid);
  EXPECT_EQ(value(m, "cwd"), data_);
  for (const auto& s : values(m, "status")) {
    if (s.rfind("NoNewPrivs", 0) == 0) {
      EXPECT_EQ(s, "NoNewPrivs: 1");
    } else if (s.rfind("CapBnd", 0) != 0) {
      EXPECT_EQ(s.substr(s.find(' ') + 1), "0000000000000000") << s;
    }
  }
  // A clean environment: the launcher's own values and the sanitizers' settings, nothing else of
  // the caller's.
  std::map<std::string, std::string> env;
  for (const auto& e : values(m, "env")) env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  const std::string home = env["HOME"];
  EXPECT_EQ(home.rfind("/tmp/acsdesk-session.", 0), 0u) << home;
  EXPECT_EQ(env["XDG_RUNTIME_DIR"], home);
  EXPECT_EQ(env["QT_QPA_PLATFORM"], "wayland");
  EXPECT_EQ(env["WAYLAND_SOCKET"], "3");
  EXPECT_EQ(env["DBUS_SESSION_BUS_ADDRESS"], "disabled:");
  EXPECT_EQ(env["UBSAN_OPTIONS"], "print_stacktrace=1");
  for (const char* gone : {"SECRET", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "ACS_DEVICE_SOCKET"})
    EXPECT_EQ(env.count(gone), 0u) << gone;
  // Its descriptors: the standard ones, the connection and what Python itself opened to list
  // them; the caller's 7 never.
  EXPECT_EQ(value(m, "peer"), socket_path_);
  for (const auto& fd : values(m, "fd")) {
    const int n = std::stoi(fd);
    EXPECT_TRUE(n <= 3 || fd.find("/proc/") != std::string::npos) << "a descriptor reached the program: " << fd;
  }
  EXPECT_EQ(launcher_status(), 0);
  EXPECT_FALSE(std::filesystem::exists(home)) << "the private folder is left";
  EXPECT_FALSE(a_record_left());
}

TEST_F(LauncherRun, TheProgramsEndIsTheLaunchersAndTheLaunchersSignalsReachIt) {
  const struct {
    const char* mode;
    int signal;  // sent to the launcher once the program runs; 0: none
    int status;
    const char* seen;  // what the program says it got
  } cases[] = {
      {"exit 0", 0, 0, ""},       {"exit 7", 0, 7, ""},           {"wait", SIGTERM, 143, "SIGTERM"},
      {"wait", SIGINT, 130, "SIGINT"}, {"wait", SIGHUP, 129, "SIGHUP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.signal));
    unlink((out_ + "/info").c_str());
    unlink((out_ + "/signal").c_str());
    mode(c.mode);
    start({"PATH=/usr/bin:/bin"});
    ASSERT_EQ(accept_connection(), person_.pw_uid);
    const auto m = info();
    ASSERT_FALSE(m.empty()) << read_file(base_ + "/log");
    if (c.signal != 0) kill(launcher_, c.signal);
    EXPECT_EQ(launcher_status(), c.status);
    EXPECT_EQ(read_file(out_ + "/signal"), c.seen);
    for (const auto& e : values(m, "env"))
      if (e.rfind("HOME=", 0) == 0) {
        EXPECT_FALSE(std::filesystem::exists(e.substr(5))) << "the private folder is left";
      }
    EXPECT_FALSE(a_record_left());
  }
}

TEST_F(LauncherRun, ALauncherKilledOutrightEndsTheProgramAndItsGuardCleansUp) {
  mode("wait");
  start({"PATH=/usr/bin:/bin"});
  ASSERT_EQ(accept_connection(), person_.pw_uid);
  const auto m = info();
  ASSERT_FALSE(m.empty()) << read_file(base_ + "/log");
  std::string home;
  for (const auto& e : values(m, "env"))
    if (e.rfind("HOME=", 0) == 0) home = e.substr(5);
  ASSERT_TRUE(a_record_left()) << "the launcher keeps no record while it runs";
  kill(launcher_, SIGKILL);
  EXPECT_EQ(launcher_status(), 128 + SIGKILL);
  EXPECT_TRUE(wait_for([&] { return read_file(out_ + "/signal") == "SIGTERM"; }))
      << "the program was not told to end: " << read_file(out_ + "/signal");
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(home); })) << "the guard left the private folder " << home;
  EXPECT_TRUE(wait_for([&] { return !a_record_left(); })) << "the guard left the launcher's record";
}

}  // namespace
