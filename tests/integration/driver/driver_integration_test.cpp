// The guard driver on a real drive: acsifs serves a backing folder as drive A:, the driver is loaded
// by a real open of its device path through the host's socket, and real programs (cat, ls, mkdir,
// mv, rm, a probe copied under chosen names) make the calls. Needs root and /dev/fuse.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acsifs/device/device_host.h"
#include "common/ctl_codes.h"
#include "common/device_wire.h"
#include "platform/win32/device.h"
#include "platform/win32/drives.h"
#include "tests/support/guarded_drive.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;  // standard output and error together
};

RunResult run(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// One drive A: served by acsifs from a fresh backing folder, with its device host's socket.
class GuardedDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = acs::test::GuardedDrive::skip_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    drive_ = std::make_unique<acs::test::GuardedDrive>(acs::test::DriveOptions("acs-driver"));
    dir_ = drive_->dir();
    backing_ = drive_->backing();
    mount_ = drive_->mount();
    socket_ = drive_->socket();
    write_file(backing_ / "USERS" / "IVANOV" / "NOTES.TXT", "ivanov's notes\n");
    write_file(backing_ / "USERS" / "IVANOVA" / "X.TXT", "not ivanov's\n");
    write_file(backing_ / "USERS" / "PETROV" / "PLAN.TXT", "petrov's plan\n");
    write_file(backing_ / "PUBLIC" / "README.TXT", "readme\n");
    write_file(backing_ / "HIDDEN.TXT", "hidden\n");
    ASSERT_EQ(setxattr((backing_ / "HIDDEN.TXT").c_str(), "user.DOSATTRIB", "0x2", 3, 0), 0);
    // The probe under the name the driver is told, and under a name of its own.
    fs::copy_file(DRIVER_PROBE, dir_ / "acsdesk");
    fs::copy_file(DRIVER_PROBE, dir_ / "other");
    fs::permissions(dir_ / "acsdesk", fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(dir_ / "other", fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    start_host();
  }

  void TearDown() override { drive_.reset(); }

  bool mounted() { return drive_->mounted(); }

  // The driver's tests start from a drive served open, without the driver, unless they say
  // otherwise: a host started without --open loads the driver and locks the drive first.
  void start_host(const acs::test::HostOptions& options = acs::test::HostOptions().served_open()) {
    const std::string why = drive_->start_host(options);
    if (!why.empty()) FAIL() << why;
  }
  void stop_host() { drive_->stop_host(); }

  // A control handle of the driver held by this test (closed at the end of the test).
  win32::HANDLE open_driver() {
    win32::HANDLE h = drive_->open_driver();
    EXPECT_NE(h, win32::INVALID_HANDLE_VALUE) << "error " << win32::GetLastError();
    return h;
  }
  void close_driver(win32::HANDLE h) { EXPECT_TRUE(drive_->close_driver(h)); }
  static win32::DWORD send(win32::HANDLE h, std::uint32_t code, std::string_view input = {},
                           bool with_zero = false) {
    return acs::test::GuardedDrive::send(h, code, input, with_zero);
  }
  // acsdesk's start-up: its program name, drive A, locked.
  win32::HANDLE start_locked() {
    win32::HANDLE h = open_driver();
    EXPECT_EQ(send(h, acs::GUARD_SET_PROGRAM, "acsdesk", true), 0u);
    EXPECT_EQ(send(h, acs::GUARD_SET_DRIVE, "A"), 0u);
    EXPECT_EQ(send(h, acs::GUARD_LOCK_ALL), 0u);
    return h;
  }

  std::string on_drive(const std::string& rel) const { return (mount_ / rel).string(); }
  bool can_read(const std::string& rel) { return run({"cat", on_drive(rel)}).status == 0; }
  std::vector<std::string> root_listing() { return lines_of(run({"ls", "-A", mount_.string()}).out); }

  std::unique_ptr<acs::test::GuardedDrive> drive_;
  fs::path dir_, backing_, mount_;
  std::string socket_;
};

// A host started with --open (as the fixture's is) serves the drive open, without the driver.
TEST_F(GuardedDrive, WithoutTheDriverEveryCallPassesThrough) {
  EXPECT_TRUE(can_read("PUBLIC/README.TXT"));
  EXPECT_TRUE(contains(root_listing(), "HIDDEN.TXT"));
  std::ifstream in(dir_ / "host.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log.find("driver loaded from"), std::string::npos) << log;
  EXPECT_NE(log.find("the drive starts open"), std::string::npos) << log;
  // The drive query answers the mount point, so A:\ paths map onto the mount.
  std::string native;
  ASSERT_TRUE(win32::native_path("A:\\PUBLIC\\README.TXT", &native));
  EXPECT_EQ(native, on_drive("PUBLIC/README.TXT"));
}

TEST_F(GuardedDrive, LockedRefusesEveryProgramButListsTheRootWithoutHiddenEntries) {
  start_locked();
  struct Case {
    const char* what;
    std::vector<std::string> argv;
  } refused[] = {
      {"cat", {"cat", on_drive("PUBLIC/README.TXT")}},
      {"cat in a user's folder", {"cat", on_drive("USERS/IVANOV/NOTES.TXT")}},
      {"stat", {"stat", on_drive("PUBLIC/README.TXT")}},
      {"create", {"touch", on_drive("NEW.TXT")}},
      {"mkdir", {"mkdir", on_drive("PUBLIC/NEWDIR")}},
      {"rm", {"rm", "-f", on_drive("PUBLIC/README.TXT")}},
      {"mv", {"mv", on_drive("PUBLIC/README.TXT"), on_drive("PUBLIC/MOVED.TXT")}},
  };
  for (const auto& c : refused) {
    RunResult r = run(c.argv);
    EXPECT_NE(r.status, 0) << c.what << ": " << r.out;
  }
  EXPECT_TRUE(fs::exists(backing_ / "PUBLIC" / "README.TXT"));
  EXPECT_FALSE(fs::exists(backing_ / "NEW.TXT"));
  // The root still lists, without its hidden entries.
  auto root = root_listing();
  EXPECT_TRUE(contains(root, "PUBLIC"));
  EXPECT_TRUE(contains(root, "USERS"));
  EXPECT_FALSE(contains(root, "HIDDEN.TXT"));
  // The drive itself answers its attributes.
  EXPECT_EQ(run({"stat", mount_.string()}).status, 0);
}

TEST_F(GuardedDrive, ListModeLetsOnlyTheGrantedFoldersThrough) {
  win32::HANDLE h = start_locked();
  ASSERT_EQ(send(h, acs::GUARD_ALLOW_PATH, "users\\ivanov", true), 0u);  // as the user record holds it
  ASSERT_EQ(send(h, acs::GUARD_ALLOW_PATH, "PUBLIC", true), 0u);
  struct Case {
    const char* path;
    bool passes;
  } cases[] = {
      {"USERS/IVANOV/NOTES.TXT", true},
      {"users/ivanov/notes.txt", true},  // the drive folds the case of names
      {"PUBLIC/README.TXT", true},
      {"USERS/PETROV/PLAN.TXT", false},
      {"USERS/IVANOVA/X.TXT", false},  // a sibling that merely begins the same is not granted
      {"HIDDEN.TXT", false},
  };
  for (const auto& c : cases) EXPECT_EQ(can_read(c.path), c.passes) << c.path;
  // Writing inside a granted folder passes, elsewhere it is refused.
  EXPECT_EQ(run({"sh", "-c", "echo new > " + on_drive("USERS/IVANOV/NEW.TXT")}).status, 0);
  EXPECT_TRUE(fs::exists(backing_ / "USERS" / "IVANOV" / "NEW.TXT"));
  EXPECT_NE(run({"mkdir", on_drive("USERS/PETROV/SUB")}).status, 0);
  EXPECT_FALSE(fs::exists(backing_ / "USERS" / "PETROV" / "SUB"));
  // The granted folder lists in full; a folder that is not granted shows at most one entry.
  auto ivanov = lines_of(run({"ls", on_drive("USERS/IVANOV")}).out);
  EXPECT_TRUE(contains(ivanov, "NOTES.TXT"));
  EXPECT_TRUE(contains(ivanov, "NEW.TXT"));
  EXPECT_LE(lines_of(run({"ls", on_drive("USERS")}).out).size(), 1u);

  // Logout: clear and lock. Nothing of the list is left.
  ASSERT_EQ(send(h, acs::GUARD_CLEAR_PATHS), 0u);
  ASSERT_EQ(send(h, acs::GUARD_LOCK_ALL), 0u);
  EXPECT_FALSE(can_read("USERS/IVANOV/NOTES.TXT"));
  // Open: everything passes, the root listing still hides hidden entries.
  ASSERT_EQ(send(h, acs::GUARD_OPEN_ALL), 0u);
  EXPECT_TRUE(can_read("USERS/PETROV/PLAN.TXT"));
  EXPECT_TRUE(can_read("HIDDEN.TXT"));
  EXPECT_FALSE(contains(root_listing(), "HIDDEN.TXT"));
}

TEST_F(GuardedDrive, TheOwnProgramPassesOnlyWhileItHoldsAHandle) {
  start_locked();
  std::string acsdesk = (dir_ / "acsdesk").string();
  std::string other = (dir_ / "other").string();
  std::string file = on_drive("PUBLIC/README.TXT");
  // Named like the program, but holding no handle: refused like anyone.
  EXPECT_EQ(run({acsdesk, "read", file}).out, "error 13\n");
  // The same program holding its own handle of the driver: passes.
  EXPECT_EQ(run({acsdesk, "hold", file}).out, "read 7\n");
  // Another program holding a handle is not the own program.
  EXPECT_EQ(run({other, "hold", file}).out, "error 13\n");
  // And once the holder has closed its handle, the name alone is worth nothing again.
  EXPECT_EQ(run({acsdesk, "read", file}).out, "error 13\n");
}

// A program that starts another in its place (an exec) is that other program from its very first
// call on the drive on, even when the host named the process a moment before and the kernel's
// report of the exec may not have been read yet: the exemption goes with the name the process has
// now, and the handle it still holds.
TEST_F(GuardedDrive, AProgramStartedByExecIsNamedAsItselfFromItsFirstCall) {
  start_locked();
  const std::string file = on_drive("PUBLIC/README.TXT");
  struct Case {
    const char* before;
    const char* after;
    const char* out;
  } cases[] = {
      {"acsdesk", "other", "error 13\n"},  // the exemption does not outlive the program
      {"other", "acsdesk", "read 7\n"},    // and is the new program's at once
      {"acsdesk", "acsdesk", "read 7\n"},
      {"other", "other", "error 13\n"},
  };
  for (int round = 0; round < 5; ++round)
    for (const auto& c : cases) {
      const RunResult r = run({(dir_ / c.before).string(), "exec", (dir_ / c.after).string(), file});
      EXPECT_EQ(r.out, c.out) << c.before << " then " << c.after << ", round " << round;
    }
}

TEST_F(GuardedDrive, LastCloseUnloadsAndAReloadStartsFromTheInitialState) {
  win32::HANDLE first = start_locked();
  win32::HANDLE second = open_driver();  // shares the loaded driver
  ASSERT_FALSE(can_read("PUBLIC/README.TXT"));
  close_driver(first);
  EXPECT_FALSE(can_read("PUBLIC/README.TXT"));       // still loaded: the second handle holds it
  ASSERT_EQ(send(second, acs::GUARD_OPEN_ALL), 0u);  // "Выйти" opens the drive before it ends
  close_driver(second);
  // Unloaded: pass-through, hidden entries listed again.
  EXPECT_TRUE(can_read("PUBLIC/README.TXT"));
  EXPECT_TRUE(contains(root_listing(), "HIDDEN.TXT"));

  // Loaded again: the initial state, which protects drive E, not the A of the last load.
  win32::HANDLE again = open_driver();
  ASSERT_EQ(send(again, acs::GUARD_LOCK_ALL), 0u);
  EXPECT_TRUE(can_read("PUBLIC/README.TXT"));
  EXPECT_TRUE(contains(root_listing(), "HIDDEN.TXT"));
  ASSERT_EQ(send(again, acs::GUARD_SET_DRIVE, "a"), 0u);  // stored as A
  EXPECT_FALSE(can_read("PUBLIC/README.TXT"));
}

// A poller of the drive's files as another user: a probe run as nobody that reads the file again
// and again and reports each change of outcome on a pipe ("read N", "error ERRNO").
class Poller {
 public:
  Poller(const fs::path& probe, const std::string& file) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", probe.c_str(),
            "poll", file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Poller() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // Everything it has said so far.
  const std::string& said() {
    char buf[512];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) said_.append(buf, static_cast<std::size_t>(n));
    return said_;
  }
  // Waits (a minute at most) until it has said `text` after what it had said at `from`.
  bool wait_for(const std::string& text, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (said().find(text, from) != std::string::npos) return true;
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, 100);
    }
    return false;
  }

  // Waits (a minute at most) until the last thing it said is `line`.
  bool wait_last(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const std::string tail = line + "\n";
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string& all = said();
      if (all.size() >= tail.size() && all.compare(all.size() - tail.size(), tail.size(), tail) == 0) return true;
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, 100);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string said_;
};

// A holder of the driver in a session started with `mode` (the probe as acsdesk), killed. Empty
// once the host has given its verdict, the line naming the holder's pid in its log; otherwise why
// not.
std::string kill_holder_in(const fs::path& probe, const fs::path& log, const char* mode) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  pid_t holder = fork();
  if (holder == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(probe.c_str(), "acsdesk", "state", mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char answer[16] = {};
  const ssize_t n = read(out[0], answer, sizeof answer - 1);
  close(out[0]);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  if (n <= 0 || std::string(answer) != "ready\n") return std::string("the holder did not start: ") + answer;
  const std::string line =
      "(acsdesk, pid " + std::to_string(holder) + ") went without closing it; the guard is locked";
  auto logged = [&] {
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(line) != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!logged() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return logged() ? "" : "no line naming pid " + std::to_string(holder) + " in the host's log";
}

// The driver's holder killed in each state of its session (as acsdesk is by a signal, a crash or
// the loss of its display): the host locks the guard, whatever the session had open, keeps the
// driver loaded with its state and writes a line naming the holder's pid. A poller of the drive as
// another user reads the file while the session lets it and never after the holder's end. Only
// root's acsctl (a holder that opens the drive and closes in order) then unloads the driver.
TEST_F(GuardedDrive, AKilledHolderLeavesTheDriveLockedWhateverItsSessionHadOpen) {
  stop_host();
  start_host(acs::test::HostOptions().served_open().with({"--allow-other"}));
  const char* modes[] = {"open", "list", "locked"};
  for (const char* mode : modes) {
    Poller poller(dir_ / "other", on_drive("PUBLIC/README.TXT"));
    ASSERT_TRUE(poller.wait_for("read 7")) << mode << ": the open drive is not read: " << poller.said();
    const std::string verdict = kill_holder_in(dir_ / "acsdesk", dir_ / "host.log", mode);
    ASSERT_EQ(verdict, "") << mode;
    // From the verdict on the poller is refused (a read begun before it may still end after it).
    ASSERT_TRUE(poller.wait_last("error 13")) << mode << ": " << poller.said();
    const std::size_t refused = poller.said().rfind("error 13");
    EXPECT_FALSE(can_read("PUBLIC/README.TXT")) << mode;
    EXPECT_FALSE(can_read("USERS/PETROV/PLAN.TXT")) << mode;
    EXPECT_FALSE(contains(root_listing(), "HIDDEN.TXT")) << mode << ": the driver was unloaded";
    EXPECT_EQ(poller.said().find("read", refused), std::string::npos) << mode << ": " << poller.said();
    // Root clears it with acsctl: the same driver, opened and closed in order.
    RunResult cleared = run({"sh", "-c", "echo open | " + std::string(ACSCTL)});
    EXPECT_EQ(cleared.status, 0) << cleared.out;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!contains(root_listing(), "HIDDEN.TXT") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(contains(root_listing(), "HIDDEN.TXT")) << mode << ": acsctl left it loaded";
    EXPECT_TRUE(poller.wait_for("read 7", refused)) << mode << ": " << poller.said();
  }
}

// A new start of acsdesk after its holder was killed finds the kept driver in the state the host
// left (locked, the session's list kept: a fresh load would be open, guarding drive E), and locks
// anew; its "Выйти" then unloads it.
TEST_F(GuardedDrive, TheNextStartFindsTheKeptDriverAndItsExitUnloadsIt) {
  ASSERT_EQ(kill_holder_in(dir_ / "acsdesk", dir_ / "host.log", "list"), "");
  win32::HANDLE again = open_driver();
  EXPECT_FALSE(can_read("PUBLIC/README.TXT"));  // locked, although the session had PUBLIC granted
  EXPECT_FALSE(contains(root_listing(), "HIDDEN.TXT"));
  // The list survives the lock: one more folder brings back list mode with PUBLIC still on it.
  ASSERT_EQ(send(again, acs::GUARD_ALLOW_PATH, "DOCS", true), 0u);
  EXPECT_TRUE(can_read("PUBLIC/README.TXT"));
  EXPECT_FALSE(can_read("USERS/PETROV/PLAN.TXT"));
  ASSERT_EQ(send(again, acs::GUARD_CLEAR_PATHS), 0u);
  ASSERT_EQ(send(again, acs::GUARD_LOCK_ALL), 0u);
  EXPECT_FALSE(can_read("PUBLIC/README.TXT"));
  ASSERT_EQ(send(again, acs::GUARD_OPEN_ALL), 0u);
  close_driver(again);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!contains(root_listing(), "HIDDEN.TXT") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(contains(root_listing(), "HIDDEN.TXT")) << "the exit's close unloads";
}

// A host that serves the channel for acsdesk (no --open) loads the driver and locks the drive
// before the drive answers anything: a poller that reads the file in a loop from before the mount
// never reads a byte. acsdesk's own start then needs nothing more than its handle: the program
// name is set, but only a program of that name that holds a handle is exempt.
TEST_F(GuardedDrive, AHostServedForAcsdeskIsLockedFromItsFirstAnswer) {
  stop_host();
  Poller poller(dir_ / "other", on_drive("PUBLIC/README.TXT"));
  ASSERT_TRUE(poller.wait_for("error 2")) << poller.said();  // the bare mount point: no such file
  start_host(acs::test::HostOptions().with({"--allow-other"}));
  ASSERT_TRUE(poller.wait_for("error 13")) << poller.said();
  EXPECT_FALSE(can_read("PUBLIC/README.TXT"));
  EXPECT_FALSE(contains(root_listing(), "HIDDEN.TXT"));  // the driver is there
  const std::string file = on_drive("PUBLIC/README.TXT");
  EXPECT_EQ(run({(dir_ / "acsdesk").string(), "read", file}).out, "error 13\n");  // the name alone
  EXPECT_EQ(run({(dir_ / "acsdesk").string(), "hold", file}).out, "read 7\n");    // with its handle
  EXPECT_EQ(run({(dir_ / "other").string(), "hold", file}).out, "error 13\n");
  std::ifstream in(dir_ / "host.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("is loaded and locked for acsdesk on drive A"), std::string::npos) << log;
  EXPECT_EQ(poller.said().find("read"), std::string::npos) << poller.said();
  // Opened by a holder: the poller reads at last, which shows it was polling all along.
  win32::HANDLE h = open_driver();
  ASSERT_EQ(send(h, acs::GUARD_OPEN_ALL), 0u);
  EXPECT_TRUE(poller.wait_for("read 7")) << poller.said();
  close_driver(h);
}

// Editors and tools save by writing a scratch file and renaming it over the old file. The guard
// decides that rename as the delete of the old file, then the rename by its source: a save goes
// through wherever both may happen, and anywhere else nothing changes.
TEST_F(GuardedDrive, EditorsSavesReplaceAFileOnlyWhereTheGuardAllowsBothItsDeleteAndTheRename) {
  const std::string kOld = "old text\n", kNew = "the new text\n";  // sizes differ, as rsync's check wants
  write_file(dir_ / "rsync-source.txt", kNew);
  struct Tool {
    const char* name;
    std::vector<std::string> (*argv)(const std::string& scratch, const std::string& target,
                                     const std::string& source);
  } tools[] = {
      {"sed -i",
       [](const std::string&, const std::string& t, const std::string&) {
         return std::vector<std::string>{"sed", "-i", "s/old/the new/", t};
       }},
      // rsync (since 3.4) reads the attributes of every folder on the way to what it writes, and
      // the guard refuses those of a folder above a granted one: it is run in the target's folder.
      {"rsync",
       [](const std::string&, const std::string& t, const std::string& src) {
         return std::vector<std::string>{"sh",
                                         "-c",
                                         "cd \"$0\" && exec rsync \"$1\" \"$2\"",
                                         fs::path(t).parent_path().string(),
                                         src,
                                         fs::path(t).filename().string()};
       }},
      {"mv -f",
       [](const std::string& scratch, const std::string& t, const std::string&) {
         return std::vector<std::string>{"mv", "-f", scratch, t};
       }},
  };
  struct Case {
    const char* what;
    bool open;                   // else list mode with USERS\IVANOV granted
    const char* folder;          // of the target
    const char* scratch_folder;  // of mv's scratch file
    bool saved;
    bool mv_only;
  } cases[] = {
      {"open mode", true, "USERS/PETROV", "USERS/PETROV", true, false},
      {"list mode, in the granted folder", false, "USERS/IVANOV", "USERS/IVANOV", true, false},
      {"list mode, a target outside it", false, "USERS/PETROV", "USERS/IVANOV", false, false},
      {"list mode, into it from outside", false, "USERS/IVANOV", "USERS/PETROV", false, true},
  };
  ASSERT_EQ(run({"sh", "-c", "command -v rsync"}).status, 0)
      << "rsync is missing: install it (scripts/install-deps.sh)";
  win32::HANDLE h = start_locked();
  for (const auto& c : cases) {
    for (const auto& tool : tools) {
      const bool is_mv = std::string(tool.name) == "mv -f";
      if (c.mv_only && !is_mv) continue;
      SCOPED_TRACE(std::string(tool.name) + ", " + c.what);
      const fs::path target = backing_ / c.folder / "SAVED.TXT";
      const fs::path scratch = backing_ / c.scratch_folder / "SAVED.TMP";
      write_file(target, kOld);
      if (is_mv) write_file(scratch, kNew);
      ASSERT_EQ(send(h, acs::GUARD_CLEAR_PATHS), 0u);
      if (c.open) {
        ASSERT_EQ(send(h, acs::GUARD_OPEN_ALL), 0u);
      } else {
        ASSERT_EQ(send(h, acs::GUARD_LOCK_ALL), 0u);
        ASSERT_EQ(send(h, acs::GUARD_ALLOW_PATH, "USERS\\IVANOV", true), 0u);
      }
      RunResult r = run(tool.argv(on_drive(std::string(c.scratch_folder) + "/SAVED.TMP"),
                                  on_drive(std::string(c.folder) + "/SAVED.TXT"),
                                  (dir_ / "rsync-source.txt").string()));
      std::ifstream in(target);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (c.saved) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(text, kNew);
      } else {
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_EQ(text, kOld) << "the old file is whole";
        if (is_mv) {
          EXPECT_TRUE(fs::exists(scratch)) << "the scratch file is whole";
        }
      }
      // Nothing of the save is left behind: no scratch files beside the target.
      ASSERT_EQ(send(h, acs::GUARD_OPEN_ALL), 0u);
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(target.parent_path()))
        left.push_back(e.path().filename().string());
      std::sort(left.begin(), left.end());
      const std::string first = std::string(c.folder) == "USERS/IVANOV" ? "NOTES.TXT" : "PLAN.TXT";
      std::vector<std::string> wanted{first, "SAVED.TXT"};
      if (is_mv && !c.saved && std::string(c.scratch_folder) == c.folder) wanted.push_back("SAVED.TMP");
      std::sort(wanted.begin(), wanted.end());
      EXPECT_EQ(left, wanted);
      fs::remove(scratch);
      fs::remove(target);
    }
  }
}

// acsmon started with its output to a file: it is logging once it has said so on its standard
// error, whose first lines are kept.
struct Monitor {
  pid_t pid = -1;
  std::string out_file;
  std::string said;  // what it wrote on its standard error up to "logging; interrupt to stop"
};

Monitor start_acsmon(const fs::path& dir, const std::string& name, const std::vector<std::string>& options) {
  Monitor m;
  m.out_file = (dir / (name + ".out")).string();
  int err[2];
  if (pipe(err) != 0) return m;
  m.pid = fork();
  if (m.pid == 0) {
    int fd = ::open(m.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(err[1], 2);
    close(err[0]);
    std::vector<char*> args{const_cast<char*>(ACSMON)};
    for (const auto& o : options) args.push_back(const_cast<char*>(o.c_str()));
    args.push_back(nullptr);
    execv(ACSMON, args.data());
    _exit(127);
  }
  close(err[1]);
  char c;
  while (m.said.find("logging; interrupt") == std::string::npos && read(err[0], &c, 1) == 1) m.said += c;
  // The rest of its standard error is read to the end by a thread of its own, so it never blocks.
  std::thread([fd = err[0]] {
    char buf[256];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }).detach();
  return m;
}

TEST_F(GuardedDrive, AcsmonPrintsTheRecordsOfRealCalls) {
  win32::HANDLE h = start_locked();
  ASSERT_EQ(send(h, acs::GUARD_ALLOW_PATH, "PUBLIC", true), 0u);
  // The calls are made once acsmon has said it logs; what came meanwhile it drains before it ends.
  const Monitor mon =
      start_acsmon(dir_, "acsmon", {"--program", "cat", "--reads", "--interval", "20", "--clear"});
  ASSERT_GT(mon.pid, 0);
  ASSERT_NE(mon.said.find("logging; interrupt"), std::string::npos) << mon.said;
  EXPECT_TRUE(can_read("PUBLIC/README.TXT"));
  EXPECT_FALSE(can_read("USERS/PETROV/PLAN.TXT"));  // refused calls make no record
  kill(mon.pid, SIGINT);
  int status = 0;
  waitpid(mon.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::ifstream in(mon.out_file);
  std::vector<std::string> texts;
  std::uint32_t expected_sequence = 0;
  for (std::string line; std::getline(in, line);) {
    // sequence, time, then the record's own fields
    std::size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << line;
    EXPECT_EQ(std::stoul(line.substr(0, t1)), expected_sequence++) << line;
    texts.push_back(line.substr(t2 + 1));
  }
  ASSERT_FALSE(texts.empty());
  for (const auto& t : texts) EXPECT_EQ(t.rfind("cat\t", 0), 0u) << t;  // only cat, as filtered
  EXPECT_TRUE(contains(texts, "cat\tOpen\tA:\\PUBLIC\\README.TXT\tOPENEXISTING READONLY DENYNONE \tSUCCESS"));
  // The read's length is the kernel's request size; the position is where cat began.
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.rfind("cat\tRead\tA:\\PUBLIC\\README.TXT\tOffset: 0 Length: ", 0) == 0 &&
           t.ends_with("\tSUCCESS");
  }));
  EXPECT_TRUE(contains(texts, "cat\tAttributes FILEATTRIB\tA:\\PUBLIC\\README.TXT\tGetAttributes\tSUCCESS"));
  // cat's own close. The kernel's final close follows after cat has gone; the host then acts for
  // the handle's opener (the host's own tests check that it is cat).
  EXPECT_TRUE(contains(texts, "cat\tClose\tA:\\PUBLIC\\README.TXT\tCLOSE_HANDLE\tSUCCESS"));
  if (HasFailure()) {
    for (const auto& t : texts) std::fprintf(stderr, "record: %s\n", t.c_str());
  }
  for (const auto& t : texts) EXPECT_EQ(t.find("PETROV"), std::string::npos) << t;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether the driver still logs: a call made now leaves a record for the test's own handle.
bool still_logging(win32::HANDLE h, const std::string& file) {
  std::vector<std::uint8_t> page(acs::LOG_READ_MIN_OUTPUT + 9);
  win32::DWORD returned = 0;
  while (win32::DeviceIoControl(h, acs::LOG_READ, nullptr, 0, page.data(),
                                static_cast<win32::DWORD>(page.size()), &returned, nullptr) &&
         returned != 0) {
  }
  run({"cat", file});
  returned = 0;
  win32::DeviceIoControl(h, acs::LOG_READ, nullptr, 0, page.data(), static_cast<win32::DWORD>(page.size()),
                         &returned, nullptr);
  return returned != 0;
}

// acsmon ends on its own when the reader of its output goes (acsmon | head -2) and on a hangup,
// and each time stops the log first: the driver, still held by the test, logs nothing more.
TEST_F(GuardedDrive, AcsmonEndsAfterStoppingTheLogWhenItsReaderGoesOrOnAHangup) {
  win32::HANDLE h = open_driver();  // keeps the driver, and so its logging state, after acsmon
  const std::string file = on_drive("PUBLIC/README.TXT");
  // The pipe's reader goes after two lines; acsmon meets the closed pipe at its next write, or
  // while it waits for records.
  {
    int pipe_fds[2], out[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_t mon = fork();
    if (mon == 0) {
      dup2(pipe_fds[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 2);
      close(pipe_fds[0]);
      close(out[0]);
      execl(ACSMON, ACSMON, "--interval", "20", static_cast<char*>(nullptr));
      _exit(127);
    }
    pid_t head = fork();
    if (head == 0) {
      dup2(pipe_fds[0], 0);
      dup2(out[1], 1);
      close(pipe_fds[1]);
      close(out[0]);
      execlp("head", "head", "-2", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(out[1]);
    // Calls until acsmon has ended, for at most 60 s.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(mon, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      run({"cat", file});
    if (done == 0) {
      kill(mon, SIGKILL);
      waitpid(mon, &status, 0);
    }
    waitpid(head, nullptr, 0);
    std::string lines;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) lines.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    ASSERT_NE(done, 0) << "acsmon | head -2 did not end";
    EXPECT_EQ(lines_of(lines).size(), 2u) << lines;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(still_logging(h, file)) << "acsmon | head -2 left the log on";
  }
  // A hangup: the records so far are printed, the log is stopped, the status is 0.
  {
    Monitor m = start_acsmon(dir_, "hangup", {"--interval", "20"});
    ASSERT_GT(m.pid, 0);
    run({"cat", file});
    kill(m.pid, SIGHUP);
    EXPECT_EQ(wait_exit(m.pid), 0);
    auto lines = file_lines(m.out_file);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("\tcat\tOpen\t") != std::string::npos;
    })) << "the records before the hangup are printed";
    EXPECT_FALSE(still_logging(h, file)) << "a hangup left the log on";
  }
  // Its terminal closes: a hangup, and the terminal answers every write with EIO from then on.
  {
    int master = -1;
    pid_t mon = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(mon, 0);
    if (mon == 0) {
      execl(ACSMON, ACSMON, "--interval", "20", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Read the terminal until a record of cat's has been printed on it.
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    bool started = false;
    while (seen.find("\tcat\tOpen\t") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[512];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
      }
      if (!started && seen.find("logging; interrupt") != std::string::npos) started = true;
      if (started) run({"cat", file});
    }
    run({"cat", file});  // records that may still wait when the terminal goes
    close(master);
    EXPECT_EQ(wait_exit(mon), 0) << seen;
    EXPECT_NE(seen.find("\tcat\tOpen\t"), std::string::npos) << seen;
    EXPECT_FALSE(still_logging(h, file)) << "a closed terminal left the log on";
  }
}

// A program's name is the caller's file name and may hold any character: inside a field every
// control character is escaped, in the text form and in the JSON form, so no field shifts a column
// and no line breaks or drives the terminal.
TEST_F(GuardedDrive, AcsmonEscapesEveryFieldSoThatNoNameShiftsAColumn) {
  struct Case {
    std::string exe;   // a copy of cat under this name
    std::string text;  // the program field in the text form
    std::string json;  // ... and in the JSON form
  } cases[] = {
      {"ca\tt", "ca\\x09t", "\"ca\\u0009t\""},
      {"nl\nx", "nl\\x0Ax", "\"nl\\u000ax\""},
      {"es\x1b[2J", "es\\x1B[2J", "\"es\\u001b[2J\""},
      {"q\"b\\s", "q\"b\\s", "\"q\\\"b\\\\s\""},
  };
  for (const auto& c : cases) {
    fs::copy_file("/bin/cat", dir_ / c.exe, fs::copy_options::overwrite_existing);
  }
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> options{"--interval", "20", "--path", "A:\\PUBLIC\\*"};
    if (json) options.push_back("--json");
    Monitor m = start_acsmon(dir_, json ? "json" : "text", options);
    ASSERT_GT(m.pid, 0);
    for (const auto& c : cases) run({(dir_ / c.exe).string(), on_drive("PUBLIC/README.TXT")});
    kill(m.pid, SIGINT);
    ASSERT_EQ(wait_exit(m.pid), 0);
    auto lines = file_lines(m.out_file);
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
      if (json) {
        // One object a line, its seven fields in order.
        EXPECT_EQ(line.rfind("{\"sequence\":", 0), 0u) << line;
        EXPECT_TRUE(line.ends_with("\"}")) << line;
        for (const char* key : {",\"time\":", ",\"program\":\"", ",\"call\":\"", ",\"path\":\"",
                                ",\"details\":\"", ",\"result\":\""})
          EXPECT_NE(line.find(key), std::string::npos) << key << " in " << line;
      } else {
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 6) << line;
      }
      for (char ch : line) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 && ch != '\t') << line;
    }
    for (const auto& c : cases) {
      const std::string want =
          json ? ",\"program\":" + c.json + ",\"call\":\"Open\",\"path\":\"A:\\\\PUBLIC\\\\README.TXT\""
               : "\t" + c.text + "\tOpen\tA:\\PUBLIC\\README.TXT\t";
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(want) != std::string::npos; }))
          << "no open by " << c.text << " (looked for " << want << ")";
    }
  }
}

// Every acsmon says at its start that the log is shared among its readers; a second one running
// beside the first takes records from it.
TEST_F(GuardedDrive, AcsmonSaysThatTheLogIsSharedAndTwoReadersTakeRecordsFromEachOther) {
  Monitor first = start_acsmon(dir_, "first", {"--interval", "20"});
  Monitor second = start_acsmon(dir_, "second", {"--interval", "20"});
  ASSERT_GT(first.pid, 0);
  ASSERT_GT(second.pid, 0);
  for (const Monitor* m : {&first, &second}) {
    EXPECT_NE(m->said.find("the driver's log is shared"), std::string::npos) << m->said;
    EXPECT_NE(m->said.find("a second reader takes records from this one"), std::string::npos) << m->said;
  }
  for (int i = 0; i < 20; ++i) run({"cat", on_drive("PUBLIC/README.TXT")});
  kill(second.pid, SIGINT);
  kill(first.pid, SIGINT);
  EXPECT_EQ(wait_exit(second.pid), 0);
  EXPECT_EQ(wait_exit(first.pid), 0);
  // Each record reached one reader only.
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const Monitor* m : {&first, &second}) {
    for (const auto& line : file_lines(m->out_file)) {
      ++total;
      seen.insert(line);
    }
  }
  EXPECT_GT(total, 0u);
  EXPECT_EQ(seen.size(), total) << "a record printed by both";
}

// acsctl takes the rest of a line as the command's one argument, so a folder may hold blanks, and
// answers an error with the reason for a line it cannot take. Each session ends with acsctl's
// close; a drive it left locked or in list mode stays so (the guard fails closed) until it is
// opened again.
TEST_F(GuardedDrive, AcsctlTakesTheRestOfTheLineAsOneFolderAndRefusesWhatItDoesNotKnow) {
  write_file(backing_ / "USERS" / "IVAN PETROV" / "F.TXT", "ivan petrov's\n");
  write_file(backing_ / "USERS" / "IVAN" / "G.TXT", "ivan's\n");
  struct Case {
    const char* what;
    std::string input;
    std::string output;
    int status;
    std::vector<std::string> readable, refused;
  } cases[] = {
      {"a folder with a blank",
       "start\nuser USERS\\IVAN PETROV\n",
       "ok\nok\n",
       0,
       {"USERS/IVAN PETROV/F.TXT"},
       {"USERS/IVAN/G.TXT", "USERS/PETROV/PLAN.TXT"}},
      {"blanks around the argument and a CR LF",
       "start\n  allow \t PUBLIC  \r\n",
       "ok\nok\n",
       0,
       {"PUBLIC/README.TXT"},
       {"USERS/IVANOV/NOTES.TXT"}},
      {"what it cannot take",
       "start\nfrobnicate USERS\nlock now\ndrive\ndrive AB\nuser\nallow   \n",
       "ok\nerror: unknown command \"frobnicate\"\nerror: lock takes no argument\nerror: drive needs one "
       "drive "
       "letter\nerror: drive needs one drive letter\nerror: user needs a folder\nerror: allow needs a "
       "folder\n",
       1,
       {},
       {"PUBLIC/README.TXT", "USERS/IVAN/G.TXT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = run({"sh", "-c", "printf '%s' \"$0\" | " + std::string(ACSCTL), c.input});
    EXPECT_EQ(r.out, c.output);
    EXPECT_EQ(r.status, c.status);
    for (const auto& p : c.readable) EXPECT_TRUE(can_read(p)) << p;
    for (const auto& p : c.refused) EXPECT_FALSE(can_read(p)) << p;
    // Opened again and closed: the driver goes.
    ASSERT_EQ(run({"sh", "-c", "echo open | " + std::string(ACSCTL)}).out, "ok\n");
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!contains(root_listing(), "HIDDEN.TXT") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(contains(root_listing(), "HIDDEN.TXT"));
  }
}

// Both programs say that the driver's state lives only while some program holds it, and what the
// host keeps when the last holder goes with the drive locked; acsmon says the log is shared.
TEST_F(GuardedDrive, TheProgramsHelpSaysHowLongTheDriversStateLasts) {
  struct Case {
    const char* program;
    std::vector<std::string> says;
  } cases[] = {
      {ACSCTL,
       {"only while some program", "holds it open", "fails closed", "echo open | acsctl",
        "the driver is unloaded"}},
      {ACSMON,
       {"only while some program", "holds it open", "fails closed", "The log is shared",
        "take records from each other", "--json"}},
  };
  for (const auto& c : cases) {
    RunResult r = run({c.program, "--help"});
    EXPECT_EQ(r.status, 0) << c.program;
    std::string flat = r.out;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    for (const auto& s : c.says) EXPECT_NE(flat.find(s), std::string::npos) << c.program << ": " << s;
  }
}

TEST_F(GuardedDrive, BadInputsAreAnsweredAndHurtNobody) {
  win32::HANDLE h = start_locked();
  // Short inputs: answered with an error, nothing changes (still locked, drive A).
  EXPECT_EQ(send(h, acs::GUARD_SET_DRIVE), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(send(h, acs::GUARD_ALLOW_PATH, "PUBLIC"), win32::ERROR_INVALID_PARAMETER);  // no zero byte
  EXPECT_EQ(send(h, acs::LOG_SET_FILTER, std::string(100, '*')), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(send(h, acs::LOG_SET_TIMING), win32::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(can_read("PUBLIC/README.TXT"));
  // Unknown codes answer 1; so does a LOG_READ with too small a buffer.
  EXPECT_EQ(send(h, 0x83000099u), 1u);
  EXPECT_EQ(send(h, 0xFFFFFFFFu), 1u);
  std::vector<std::uint8_t> small(100);
  win32::DWORD returned = 0;
  EXPECT_FALSE(win32::DeviceIoControl(h, acs::LOG_READ, nullptr, 0, small.data(), 100, &returned, nullptr));
  EXPECT_EQ(win32::GetLastError(), 1u);

  // An oversized message ends only that connection.
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::vector<std::uint8_t> huge = devwire::open_request(0, "acsentry.vxd");
    huge[0] = 0xFF;
    huge[1] = 0xFF;
    huge[2] = 0xFF;  // a length of about 16 MiB
    ::send(fd, huge.data(), huge.size(), MSG_NOSIGNAL);
    std::uint8_t byte;
    struct timeval tv {
      5, 0
    };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_LE(recv(fd, &byte, 1, 0), 0);
    close(fd);
  }
  // A client that dies in the middle of a message: its handle closes, the driver stays for us.
  {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    if (child == 0) {
      dup2(pipefd[1], 1);
      execl(DRIVER_PROBE, DRIVER_PROBE, "hang", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipefd[1]);
    char buf[16] = {};
    ASSERT_GT(read(pipefd[0], buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "hanging\n");
    close(pipefd[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  EXPECT_EQ(send(h, acs::GUARD_LOCK_ALL), 0u);
  EXPECT_FALSE(can_read("PUBLIC/README.TXT"));

  // A peer outside the group is refused even with the socket file opened up to everybody.
  struct passwd* nobody = getpwnam("nobody");
  if (nobody) {
    ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
    pid_t child = fork();
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
        _exit(100);
      win32::HANDLE x = win32::CreateFile("\\\\.\\acsentry.vxd", 0, 0, nullptr, 0,
                                          win32::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      _exit(x == win32::INVALID_HANDLE_VALUE ? static_cast<int>(win32::GetLastError()) : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(win32::ERROR_ACCESS_DENIED));
  }

  // After all that, this handle still works, and its close still unloads the driver.
  EXPECT_EQ(send(h, acs::GUARD_OPEN_ALL), 0u);
  EXPECT_TRUE(can_read("PUBLIC/README.TXT"));
  close_driver(h);
  EXPECT_TRUE(contains(root_listing(), "HIDDEN.TXT"));
}

}  // namespace
