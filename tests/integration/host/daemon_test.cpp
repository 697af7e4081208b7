// acsifs as a service: a daemon that starts honestly (every failure ends the command non-zero with
// its reason and leaves no mount and no process), relative paths, a second host and a dead mount,
// the signals, the -o options of mount(8) and fstab, readiness for a service manager, and the log.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/device_wire.h"
#include "mount_fixture.h"
#include "platform/posix/fd.h"
#include "platform/posix/mount_table.h"
#include "tests/support/files.h"

namespace acs::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The acsifs processes that serve (or try to serve) a path of this test: found by an argument of
// their command line that begins with the test's own temporary folder, or that is the marker (a
// relative name of this test's own).
std::vector<pid_t> hosts_under(const std::string& dir, const std::string& marker = "") {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == getpid()) continue;
    // A process may end while it is read: read(2) then fails, and that process is gone.
    std::string cmd;
    const int fd = ::open(("/proc/" + std::string(e->d_name) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) cmd.append(buf, static_cast<std::size_t>(n));
    close(fd);
    std::vector<std::string> args;
    std::stringstream ss(cmd);
    for (std::string a; std::getline(ss, a, '\0');) args.push_back(a);
    if (args.empty() || fs::path(args[0]).filename() != "acsifs") continue;
    for (const auto& a : args) {
      if (a.rfind(dir + "/", 0) == 0 || (!marker.empty() && a == marker)) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  closedir(proc);
  return found;
}

// Waits (bounded) until no host of the folder is left; false when one still is.
bool no_host_left(const std::string& dir, const std::string& marker = "") {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!hosts_under(dir, marker).empty()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The mountinfo line of a mount point: its source, type and options.
struct MountEntry {
  bool found = false;
  std::string source, type, options;
};

MountEntry mount_entry(const std::string& path) {
  MountEntry m;
  if (const auto e = posix::mount_at(path)) m = {true, e->source, e->type, e->options};
  return m;
}

std::string module_folder() { return ACSENTRY_FOLDER; }

// A Unix datagram socket that plays the service manager.
struct NotifyListener {
  posix::Fd fd;
  std::string name;  // what NOTIFY_SOCKET says
  bool open(const std::string& address) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, address.data(), address.size());
    if (address[0] == '@') a.sun_path[0] = '\0';
    fd = posix::Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    timeval tv{30, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    name = address;
    return bind(fd.get(), reinterpret_cast<sockaddr*>(&a),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size())) == 0;
  }
  std::string next() {
    char buf[1024];
    const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
};

// A listener that is not acsifs but holds a socket path.
posix::Fd listen_at(const std::string& path) {
  posix::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd.get(), 4) != 0) return {};
  return fd;
}

class DaemonTest : public MountTest {
 protected:
  void TearDown() override {
    if (!dir_.empty()) {
      for (pid_t pid : hosts_under(dir_, marker_)) kill(pid, SIGTERM);
      no_host_left(dir_, marker_);
      for (const auto& extra : extra_mounts_) {
        if (is_mounted(extra)) umount2(extra.c_str(), MNT_DETACH);
      }
    }
    MountTest::TearDown();
  }

  // Starts a daemon on the test's folders with these options; answers its run.
  RunResult daemon(std::vector<std::string> options, const std::string& backing = "",
                   const std::string& mount = "") {
    std::vector<std::string> argv = {acsifs_path(), backing.empty() ? backing_ : backing,
                                     mount.empty() ? mnt_ : mount};
    argv.insert(argv.end(), options.begin(), options.end());
    return run(argv);
  }

  // Unmounts a daemon's drive and waits for the daemon to end.
  void stop_daemon(const std::string& mount) {
    EXPECT_EQ(run({"fusermount3", "-u", mount}).status, 0) << mount;
    EXPECT_TRUE(no_host_left(dir_, marker_)) << "the daemon did not end after its unmount";
  }

  std::string socket_path() const { return dir_ + "/dev.sock"; }

  std::vector<std::string> extra_mounts_;
  std::string marker_;  // a relative argument that names this test's host
};

// Each way a daemon's start can fail is reported by the command that started it: a non-zero
// status, the reason on standard error, and neither a mount nor a process left behind.
TEST_F(DaemonTest, EachStartFailureEndsTheCommandNonZeroWithItsReasonAndLeavesNothing) {
  fs::create_directory(dir_ + "/nomod");
  fs::create_directory(dir_ + "/openmods");
  chmod((dir_ + "/openmods").c_str(), 0777);
  fs::create_directory(dir_ + "/open");
  chmod((dir_ + "/open").c_str(), 0755);
  posix::Fd other = listen_at(dir_ + "/served.sock");
  ASSERT_TRUE(other.valid());
  const std::string sock = "--socket=" + socket_path();
  const std::string mods = "--modules=" + module_folder();

  // A dead mount, as a host killed under its drive leaves it.
  const std::string dead = dir_ + "/dead";
  fs::create_directory(dead);
  extra_mounts_.push_back(dead);
  {
    pid_t pid = fork();
    if (pid == 0) {
      execl(acsifs_path().c_str(), "acsifs", "-f", "--no-socket", backing_.c_str(), dead.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 2400 && !is_mounted(dead); ++i) usleep(25000);  // a minute at most
    ASSERT_TRUE(is_mounted(dead));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // A mount point that a host serves already.
  const std::string served = dir_ + "/served";
  fs::create_directory(served);
  extra_mounts_.push_back(served);
  ASSERT_EQ(daemon({"--no-socket"}, "", served).status, 0);
  ASSERT_TRUE(is_mounted(served));

  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string backing, mount;
    int status;
    std::vector<std::string> reasons;
  } cases[] = {
      {"no module folder",
       {sock, "--modules", dir_ + "/missing"},
       "",
       "",
       1,
       {"the module folder " + dir_ + "/missing is not a folder"}},
      {"no module in the folder",
       {sock, "--modules", dir_ + "/nomod"},
       "",
       "",
       1,
       {"no driver module at " + dir_ + "/nomod/acsentry.vxd"}},
      {"a module folder others may write",
       {sock, "--modules", dir_ + "/openmods"},
       "",
       "",
       1,
       {"writable by group or others"}},
      {"an unknown socket group",
       {sock, mods, "--socket-group", "no-such-group-acs"},
       "",
       "",
       2,
       {"no such group: no-such-group-acs"}},
      {"no folder for the socket",
       {"--socket", dir_ + "/nofolder/dev.sock", mods},
       "",
       "",
       1,
       {"the socket's folder " + dir_ + "/nofolder is not a folder"}},
      {"a socket another host serves",
       {"--socket", dir_ + "/served.sock", mods},
       "",
       "",
       1,
       {"another host is already serving " + dir_ + "/served.sock"}},
      {"a backing folder others may reach", {"--no-socket"}, dir_ + "/open", "", 1, {"owner only"}},
      {"no mount point", {"--no-socket"}, "", dir_ + "/nowhere", 1, {"No such file"}},
      {"a dead mount point",
       {sock, mods},
       "",
       dead,
       1,
       {"mount point " + dead + " is a dead mount", "umount -l " + dead}},
      {"a mount point acsifs serves",
       {sock, mods},
       "",
       served,
       1,
       {"mount point " + served + " is already served by acsifs"}},
  };
  for (const auto& c : cases) {
    RunResult r = daemon(c.options, c.backing, c.mount);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    for (const auto& why : c.reasons)
      EXPECT_NE(r.err.find(why), std::string::npos) << c.what << ": " << r.err;
    EXPECT_FALSE(is_mounted(mnt_)) << c.what;
    struct stat st;
    EXPECT_NE(lstat(socket_path().c_str(), &st), 0) << c.what << ": the socket was left";
    // Only the host serving `served` may still run.
    EXPECT_EQ(hosts_under(dir_).size(), 1u) << c.what;
  }
  EXPECT_TRUE(is_mounted(served)) << "the first host still serves its drive";
  stop_daemon(served);
}

// The kernel's table of mounts writes a blank in a mount point as \040: a mount point with one is
// known as served all the same.
TEST_F(DaemonTest, AMountPointWithABlankInItsNameIsKnownAsServed) {
  const std::string point = dir_ + "/drive A";
  fs::create_directory(point);
  ASSERT_EQ(daemon({"--no-socket"}, "", point).status, 0);
  RunResult second = daemon({"--no-socket"}, "", point);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("mount point " + point + " is already served by acsifs"), std::string::npos)
      << second.err;
  EXPECT_EQ(hosts_under(dir_).size(), 1u);
  stop_daemon(point);
}

// The mount itself failing (here a user who may not mount on the folder) is reported as well.
TEST_F(DaemonTest, AMountThatFailsIsReported) {
  // The folders reachable to nobody, the mount point not writable for it.
  chmod(dir_.c_str(), 0755);
  const std::string back = dir_ + "/nobody";
  fs::create_directory(back);
  chmod(back.c_str(), 0700);
  ASSERT_EQ(chown(back.c_str(), 65534, 65534), 0);
  RunResult r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", acsifs_path(), back, mnt_,
                     "--no-socket"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot mount " + mnt_), std::string::npos) << r.err;
  EXPECT_FALSE(is_mounted(mnt_));
  EXPECT_TRUE(no_host_left(dir_));
}

// A daemon leaves its folder for /; the paths it was given keep the meaning they had where the
// command was typed.
TEST_F(DaemonTest, RelativePathsMeanTheFolderTheCommandWasGivenIn) {
  const std::string rel_modules = fs::relative(module_folder(), dir_).string();
  marker_ = "relative-" + std::to_string(getpid()) + ".sock";
  const std::string socket = dir_ + "/" + marker_;
  RunResult r = run({"sh", "-c",
                     "cd '" + dir_ + "' && exec '" + acsifs_path() + "' backing A --socket " + marker_ +
                         " --modules '" + rel_modules + "'"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_mounted(mnt_));
  ASSERT_EQ(hosts_under(dir_, marker_).size(), 1u);
  struct stat st;
  ASSERT_EQ(lstat(socket.c_str(), &st), 0) << "the socket is where the command was given";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_NE(lstat(("/" + marker_).c_str(), &st), 0);
  // The driver loads from the module folder as it was named.
  RunResult ctl = run({ACSCTL, "--socket", socket}, "open\n");
  EXPECT_EQ(ctl.status, 0) << ctl.out << ctl.err;
  EXPECT_EQ(ctl.out, "ok\n");
  stop_daemon(mnt_);
  EXPECT_NE(lstat(socket.c_str(), &st), 0) << "the socket goes with the host";
}

// SIGUSR1 and SIGUSR2 leave the host serving; SIGHUP, SIGTERM and SIGINT end a daemon with a clean
// unmount, and its socket goes with it.
TEST_F(DaemonTest, SignalsEitherLeaveTheDaemonServingOrEndItCleanly) {
  write_backing("f.txt", "x");
  struct Case {
    int signal;
    bool ends;
  } cases[] = {{SIGUSR1, false}, {SIGUSR2, false}, {SIGHUP, true}, {SIGTERM, true}, {SIGINT, true}};
  for (const auto& c : cases) {
    const std::string what = strsignal(c.signal);
    RunResult r = daemon({"--socket", socket_path(), "--modules", module_folder(), "--open"});
    ASSERT_EQ(r.status, 0) << what << ": " << r.err;
    std::vector<pid_t> hosts = hosts_under(dir_);
    ASSERT_EQ(hosts.size(), 1u) << what;
    ASSERT_EQ(kill(hosts[0], c.signal), 0) << what;
    if (c.ends) {
      EXPECT_TRUE(no_host_left(dir_)) << what;
      EXPECT_FALSE(is_mounted(mnt_)) << what;
      struct stat st;
      EXPECT_NE(lstat(socket_path().c_str(), &st), 0) << what << ": the socket was left";
    } else {
      // An ignored signal is dropped as it is sent: the host must still answer.
      EXPECT_EQ(run({"cat", m("f.txt")}).out, "x") << what;
      EXPECT_EQ(hosts_under(dir_), hosts) << what;
      stop_daemon(mnt_);
    }
  }
}

// The settings inside -o and after the folders, as mount.fuse3 passes them.
TEST_F(DaemonTest, OptionsAfterTheFoldersAndInsideDashOAreUsed) {
  write_backing("f.txt", "x");
  RunResult r = daemon({"-o", "nosocket,drive=B,ro", "-o", "noatime,nosuid,nodev", "--threads", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  MountEntry e = mount_entry(mnt_);
  ASSERT_TRUE(e.found);
  EXPECT_EQ(e.source, "B:");
  EXPECT_EQ(e.type, "fuse.acsifs");
  EXPECT_NE(("," + e.options + ",").find(",ro,"), std::string::npos) << e.options;
  EXPECT_EQ(run({"cat", m("f.txt")}).out, "x");
  EXPECT_NE(run({"sh", "-c", "echo y > " + m("g.txt")}).status, 0) << "a drive mounted ro takes no writes";
  stop_daemon(mnt_);

  RunResult v = run({acsifs_path(), "--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("acsifs ", 0), 0u) << v.out;
  RunResult bad = daemon({"-o", "auto_unmount,nosocket"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("auto_unmount is not allowed"), std::string::npos) << bad.err;
  EXPECT_FALSE(is_mounted(mnt_));
}

// mount.fuse3 runs "acsifs BACKING MOUNT -o OPTIONS" for the type fuse.acsifs, finding acsifs on
// PATH; mount(8) (with -t, or from an fstab line) calls mount.fuse3 with a PATH of its own, so
// those run in a mount namespace of their own where the build's acsifs is in /usr/local/sbin.
TEST_F(DaemonTest, MountTypeFuseAcsifsAndAnFstabLineServeTheDrive) {
  write_backing("f.txt", "x");
  const std::string bin = dir_ + "/bin";
  fs::create_directory(bin);
  fs::create_symlink(acsifs_path(), bin + "/acsifs");
  std::string helper;
  for (const char* p : {"/sbin/mount.fuse3", "/usr/sbin/mount.fuse3"}) {
    if (access(p, X_OK) == 0) helper = p;
  }
  if (helper.empty()) GTEST_SKIP() << "mount.fuse3 is not installed";

  // mount.fuse3 itself, with the PATH holding the build's acsifs.
  const char* path = std::getenv("PATH");
  RunResult r = run({"env", "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"), helper, backing_, mnt_,
                     "-t", "fuse.acsifs", "-o", "nosocket,drive=C"});
  ASSERT_EQ(r.status, 0) << r.err;
  MountEntry e = mount_entry(mnt_);
  EXPECT_EQ(e.type, "fuse.acsifs");
  EXPECT_EQ(e.source, "C:");
  // mount.fuse3 asks for suid and dev as root; the drive is nosuid and nodev all the same.
  for (const char* flag : {",nosuid,", ",nodev,"})
    EXPECT_NE(("," + e.options + ",").find(flag), std::string::npos) << e.options;
  EXPECT_EQ(run({"cat", m("f.txt")}).out, "x");
  stop_daemon(mnt_);
  // So is a drive whose command line asks for them itself.
  r = daemon({"-o", "nosocket,suid,dev"});
  ASSERT_EQ(r.status, 0) << r.err;
  e = mount_entry(mnt_);
  for (const char* flag : {",nosuid,", ",nodev,"})
    EXPECT_NE(("," + e.options + ",").find(flag), std::string::npos) << e.options;
  stop_daemon(mnt_);

  if (access("/usr/local/sbin", F_OK) != 0 || access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "mount(8)'s own runs need /usr/local/sbin and unshare";
  std::ofstream(dir_ + "/fstab") << "# the drive of the guard\n"
                                 << backing_ << " " << mnt_
                                 << " fuse.acsifs noauto,nofail,nosocket,drive=E,threads=4 0 0\n";
  struct Case {
    const char* what;
    std::string mount_command;
    std::string source;
  } cases[] = {
      {"mount -t fuse.acsifs", "mount -t fuse.acsifs -o nosocket,drive=D '" + backing_ + "' '" + mnt_ + "'",
       "D:"},
      {"an fstab line", "mount --fstab '" + dir_ + "/fstab' '" + mnt_ + "'", "E:"},
  };
  for (const auto& c : cases) {
    // Inside the namespace: mount, read a file through the drive, show the mount, unmount.
    const std::string script = "set -e; mount --bind '" + bin + "' /usr/local/sbin; " + c.mount_command +
                               "; cat '" + mnt_ + "/f.txt'; echo; grep ' " + mnt_ +
                               " ' /proc/self/mountinfo; umount '" + mnt_ + "'";
    RunResult u = run({"unshare", "--mount", "--propagation", "private", "sh", "-c", script});
    EXPECT_EQ(u.status, 0) << c.what << ": " << u.out << u.err;
    EXPECT_EQ(u.out.rfind("x\n", 0), 0u) << c.what << ": " << u.out;
    EXPECT_NE(u.out.find(" - fuse.acsifs " + c.source + " "), std::string::npos) << c.what << ": " << u.out;
    std::istringstream info(u.out.substr(u.out.find('\n') + 1));
    std::string id, parent, dev, root, point, options;
    info >> id >> parent >> dev >> root >> point >> options;
    for (const char* flag : {",nosuid,", ",nodev,"})
      EXPECT_NE(("," + options + ",").find(flag), std::string::npos) << c.what << ": " << u.out;
    EXPECT_TRUE(no_host_left(dir_)) << c.what;
  }
}

// In the foreground the host tells the service manager (NOTIFY_SOCKET, a path or an abstract name)
// that it is ready once the drive and the socket are both up, and that it stops when it does.
TEST_F(DaemonTest, TheForegroundHostTellsTheServiceManagerWhenItIsReady) {
  const std::string names[] = {dir_ + "/notify", "@acs-notify-" + std::to_string(getpid())};
  for (const auto& name : names) {
    NotifyListener manager;
    ASSERT_TRUE(manager.open(name)) << name << ": " << std::strerror(errno);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("NOTIFY_SOCKET", name.c_str(), 1);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(acsifs_path().c_str(), "acsifs", "-f", backing_.c_str(), mnt_.c_str(), "--socket",
            socket_path().c_str(), "--modules", module_folder().c_str(), nullptr);
      _exit(127);
    }
    const std::string ready = manager.next();
    EXPECT_EQ(ready.rfind("READY=1\n", 0), 0u) << name << ": " << ready;
    EXPECT_NE(ready.find("MAINPID=" + std::to_string(pid)), std::string::npos) << ready;
    // Ready means both are up already.
    EXPECT_TRUE(is_mounted(mnt_)) << name;
    struct stat st;
    EXPECT_EQ(lstat(socket_path().c_str(), &st), 0) << name;
    kill(pid, SIGTERM);
    EXPECT_EQ(manager.next(), "STOPPING=1") << name;
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": status " << status;
    EXPECT_FALSE(is_mounted(mnt_)) << name;
  }
}

// A client the host must turn away (uid and gid 65534, no groups): it reaches the socket (made
// open to it by the test) and asks to open the driver. Answers the host's answer, or -1.
int refused_client(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(101);
    const std::vector<std::uint8_t> request = devwire::open_request(0, "acsentry.vxd");
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) _exit(102);
    std::uint8_t answer[8];
    std::size_t got = 0;
    while (got < sizeof answer) {
      const ssize_t n = read(fd, answer + got, sizeof answer - got);
      if (n <= 0) _exit(103);
      got += static_cast<std::size_t>(n);
    }
    _exit(static_cast<int>(devwire::get_u32(answer + 4)));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using testing_support::read_file;

// Waits (bounded) until the file holds the text.
bool appears(const std::string& file, const std::string& text) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (read_file(file).find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What the host does reaches its log (standard error in the foreground, and syslog): its start,
// the mount, the socket, each driver load and unload, each refused peer with its credentials, each
// refused module with the reason, and the unmount.
TEST_F(DaemonTest, TheHostLogsWhatItDoesAndWhomItTurnsAway) {
  chmod(dir_.c_str(), 0711);  // the refused client must reach the socket
  const std::string mods = dir_ + "/mods";
  fs::create_directory(mods);
  chmod(mods.c_str(), 0755);
  fs::copy_file(module_folder() + "/acsentry.vxd", mods + "/acsentry.vxd");
  const std::string log = dir_ + "/host.log";
  NotifyListener manager;
  ASSERT_TRUE(manager.open(dir_ + "/notify"));
  pid_t pid = fork();
  if (pid == 0) {
    setenv("NOTIFY_SOCKET", manager.name.c_str(), 1);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 2);
    execl(acsifs_path().c_str(), "acsifs", backing_.c_str(), mnt_.c_str(), "-f", "-o",
          ("socket=" + socket_path() + ",modules=" + mods).c_str(), nullptr);
    _exit(127);
  }
  ASSERT_EQ(manager.next().rfind("READY=1", 0), 0u) << read_file(log);

  // The load and lock of the start and, at a holder's close with the drive open, an unload.
  RunResult ctl = run({ACSCTL, "--socket", socket_path()}, "open\n");
  EXPECT_EQ(ctl.out, "ok\n") << ctl.err;
  EXPECT_TRUE(appears(log, "acsifs: device: driver unloaded: " + mods + "/acsentry.vxd"));
  // A peer that may not use the socket.
  ASSERT_EQ(chmod(socket_path().c_str(), 0666), 0);
  EXPECT_EQ(refused_client(socket_path()), 5) << "not allowed";
  // A module that others could have changed since the start.
  ASSERT_EQ(chmod(mods.c_str(), 0775), 0);
  RunResult refused = run({ACSCTL, "--socket", socket_path()}, "open\n");
  EXPECT_NE(refused.status, 0);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string text = read_file(log);
  const std::string lines[] = {
      "acsifs: starting: drive A: from " + backing_ + " at " + mnt_ + " (foreground)\n",
      "acsifs: mounted drive A: at " + mnt_ + "\n",
      "acsifs: device: driver loaded from " + mods + "/acsentry.vxd\n",
      "acsifs: device: " + mods + "/acsentry.vxd is loaded and locked for acsdesk on drive A:",
      "acsifs: socket: serving the device channel at " + socket_path() + "\n",
      "acsifs: device: driver unloaded: " + mods + "/acsentry.vxd\n",
      "acsifs: socket: refused a peer: uid 65534, gid 65534, pid ",
      "acsifs: device: refused to load acsentry.vxd: " + mods + " is writable by group or others\n",
      "acsifs: unmounted drive A: from " + mnt_ + "\n",
      "acsifs: stopped\n",
  };
  std::size_t at = 0;
  for (const auto& line : lines) {
    const std::size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << text;
    if (found != std::string::npos) at = found + line.size();
  }
}

// A daemon has no terminal: its lines reach syslog. Here syslog is a datagram socket of the test,
// put at /dev/log inside a mount namespace of the daemon's own.
TEST_F(DaemonTest, ADaemonsLinesReachSyslog) {
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare";
  const std::string dev = dir_ + "/dev";
  fs::create_directory(dev);
  chmod(dev.c_str(), 0755);
  std::ofstream(dev + "/fuse").close();
  std::ofstream(dev + "/null").close();
  NotifyListener syslog_socket;  // a datagram socket, as syslog's is
  ASSERT_TRUE(syslog_socket.open(dev + "/log"));
  write_backing("f.txt", "x");
  const std::string script = "set -e; mount --bind /dev/fuse '" + dev + "/fuse'; mount --bind /dev/null '" +
                             dev + "/null'; mount --rbind '" + dev + "' /dev; '" + acsifs_path() + "' '" +
                             backing_ + "' '" + mnt_ + "' --no-socket; cat '" + mnt_ + "/f.txt'; umount '" +
                             mnt_ + "'";
  RunResult r = run({"unshare", "--mount", "--propagation", "private", "sh", "-c", script});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "x");
  EXPECT_TRUE(no_host_left(dir_));
  // daemon.notice is priority 29.
  const std::string want[] = {
      "<29>",
      "acsifs[",
      "]: starting: drive A: from " + backing_ + " at " + mnt_,
  };
  std::vector<std::string> got;
  for (int i = 0; i < 8; ++i) {
    std::string line = syslog_socket.next();
    if (line.empty()) break;
    got.push_back(line);
    if (line.find("stopped") != std::string::npos) break;
  }
  std::string all;
  for (const auto& g : got) all += g + "\n";
  ASSERT_FALSE(got.empty());
  for (const auto& w : want) EXPECT_NE(got[0].find(w), std::string::npos) << w << " in " << got[0];
  for (const std::string& text :
       {"]: mounted drive A: at " + mnt_, "]: unmounted drive A: from " + mnt_, std::string("]: stopped")})
    EXPECT_NE(all.find(text), std::string::npos) << text << " in:\n" << all;
}

// The host and the programs that talk to it name one default socket.
TEST(DefaultSocket, TheHostAndItsClientsNameTheSameOne) {
  for (const std::string& program :
       {std::string(ACSIFS), std::string(ACSCTL), std::string(ACSMON)}) {
    RunResult help = run({program, "--help"});
    EXPECT_EQ(help.status, 0) << program;
    EXPECT_NE(help.out.find(devwire::kDefaultSocket), std::string::npos) << program << ":\n" << help.out;
  }
}

}  // namespace
}  // namespace acs::test
