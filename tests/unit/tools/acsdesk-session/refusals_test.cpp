// What the real launcher refuses before it runs anything or touches a display: each refusal with
// its reason on standard error and the status 1, nothing on standard output. The checks run as
// root (the launcher's only caller); run as another user, only the refusal of that user is tried.
// The account is `nobody`, so that no refusal here depends on the account acsdesk.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// The status stays -1 when no pipe could be made and is -1 when a signal ended the launcher, so
// neither can pass for the expected 1.
struct Result {
  int status = -1;
  std::string out, err;
};

// Runs the launcher with exactly these arguments and this environment, standard input empty; as
// the user `as` when it is given (and this test is root).
Result run(const std::vector<std::string>& args, const std::vector<std::string>& env, const passwd* as = nullptr) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The copies on 1 and 2 stay open, so the originals can go; the launcher then holds no spare
    // ends of the test's pipes.
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // The order matters: once the user is no longer root, the process may not change its groups.
    // Setting the real, effective and saved ids together leaves no way back to root. Status 126
    // tells a failed switch from the 127 of a failed start.
    if (as != nullptr && (setgroups(0, nullptr) != 0 || setresgid(as->pw_gid, as->pw_gid, as->pw_gid) != 0 ||
                          setresuid(as->pw_uid, as->pw_uid, as->pw_uid) != 0))
      _exit(126);
    // The pointers lead into the strings of args and env, which live until execve replaces the
    // process. The casts only satisfy the signature of execve, which does not write to the
    // strings.
    std::vector<char*> argv{const_cast<char*>(ACSDESK_SESSION)}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The environment is passed explicitly, so a DISPLAY set where the tests run cannot reach the
    // launcher and change which refusal comes.
    execve(ACSDESK_SESSION, argv.data(), envp.data());
    // Not exit: the forked copy must not run the test program's exit handlers or flush its buffers
    // a second time.
    _exit(127);
  }
  // While the parent keeps a write end open, its reads never see the end of the stream and the
  // loop below would not finish.
  close(out[1]);
  close(err[1]);
  Result r;
  // Both streams are watched at once. Reading one to its end first could hang, with the launcher
  // blocked on a full pipe of the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  for (int open_ends = 2; open_ends > 0;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll ignores a negative descriptor and clears its revents, so a finished stream stays in
      // the array without being read again. Any event leads to a read, also a hang-up without
      // data, which then reads as the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        // The end of the stream and a read error are treated alike: the stream is closed and
        // counted off, and the loop ends after the second.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_ends;
      }
    }
  }
  int status = 0;
  // Waiting comes after the reading, because a launcher stuck on a full pipe would never exit.
  waitpid(child, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Leaves a socket file that nobody listens on: bind creates it and closing the descriptor does not
// remove it. That is enough for rows that turn on the file's kind and owner. The function returns
// void because the ASSERT macros need it.
void make_socket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must stay under 108 bytes; the zeroed address supplies the terminator after at most
  // 107 copied ones.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path << ": " << std::strerror(errno);
  close(fd);
}

// When the test itself is not run as root, nobody stays null and the launcher simply inherits the
// test's user. The data folder does not exist either, yet the message is about root, so that check
// comes first.
TEST(LauncherRefusals, AnotherUserThanRootIsRefused) {
  // Run as root, the test runs it as nobody.
  const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  if (geteuid() == 0 && nobody == nullptr) GTEST_SKIP() << "no account nobody to run it as";
  const Result r = run({"--display", ":0", "/nonexistent"}, {"PATH=/usr/bin:/bin"}, nobody);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "acsdesk-session: must run as root (it runs acsdesk as the account 'acsdesk')\n");
  EXPECT_EQ(r.out, "");
}

// run() cannot serve here, since it keeps the read end open. With no reader, a write to standard
// error raises SIGPIPE or fails with EPIPE, and the launcher must still end with its own status.
TEST(LauncherRefusals, AReaderOfItsMessagesThatWentDoesNotEndItBySigpipe) {
  if (geteuid() != 0) GTEST_SKIP() << "the refusal after the root check is root's";
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  close(err[0]);  // nobody reads what it says
  const pid_t child = fork();
  if (child == 0) {
    dup2(err[1], 2);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    // An ignored signal stays ignored across execve. Without this reset, a test started with
    // SIGPIPE ignored would pass whatever the launcher does.
    signal(SIGPIPE, SIG_DFL);
    char* argv[] = {const_cast<char*>(ACSDESK_SESSION), const_cast<char*>("/nonexistent"), nullptr};
    // DISPLAY is absent here and no option names a display, so the launcher has a refusal to
    // write.
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    execve(ACSDESK_SESSION, argv, envp);
    _exit(127);
  }
  close(err[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The signal number has a meaning only when a signal ended the child, hence the 0 otherwise.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);  // the refusal "no display"
}

// Most rows take the good data folder and the good program and spoil one thing, so the reason
// expected is the one that applies. A new row must be refused too, as the loop demands status 1 of
// each.
TEST(LauncherRefusals, EachRefusalBeforeAnythingRunsSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "the launcher runs as root only";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
  // BASE (root's, 0755, in sticky /tmp): data (nobody's 0700), open/ (0777), closed/ (0700), and
  // copies of a program: root's, nobody's, in open/, in closed/, one writable by others, one
  // that does not run.
  testing_support::TempDir dir{testing_support::TempDir::Enter::no};
  const std::string b = dir.path().string();
  // The account must be able to pass through the base folder, so that closed/ is the only folder
  // shut to it.
  ASSERT_EQ(chmod(b.c_str(), 0755), 0);
  const std::string data = b + "/data", root_data = b + "/rootdata", open_data = b + "/opendata";
  for (const auto& d : {data, root_data, open_data, b + "/open", b + "/closed"}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(chown(data.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // opendata has the right owner and the wrong mode, while rootdata keeps mode 0700 and the wrong
  // owner, so each fails on one point alone.
  ASSERT_EQ(chown(open_data.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chmod(open_data.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask, for example 0777 to 0755 under 022, and chmod's is not.
  ASSERT_EQ(chmod((b + "/open").c_str(), 0777), 0);
  // The link leads to the good data folder, so it can be refused only for being a link.
  ASSERT_EQ(symlink(data.c_str(), (b + "/datalink").c_str()), 0);
  const auto program = [](const std::string& path, mode_t mode, uid_t owner) {
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before its mode and owner are set.
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, 0), 0);
  };
  const std::string desk = b + "/desk";
  program(desk, 0755, 0);
  program(b + "/mine", 0755, nobody->pw_uid);
  // 0757 adds the write bit for others only; the owner is root, as it should be.
  program(b + "/writable", 0757, 0);
  // Without an execute bit for anybody, not even root can run it.
  program(b + "/still", 0644, 0);
  // This copy and the one in closed/ are themselves as good as desk; only the folders around them
  // differ.
  program(b + "/open/desk", 0755, 0);
  program(b + "/closed/desk", 0755, 0);
  // Wayland sockets: root's, the account's, a uid's that is no account; a plain file and a link.
  const std::string w = b + "/w";
  ASSERT_EQ(mkdir(w.c_str(), 0755), 0);
  make_socket(w + "/root-0");
  make_socket(w + "/acc-0");
  ASSERT_EQ(chown((w + "/acc-0").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  make_socket(w + "/stray-0");
  // The number must belong to no account on the machine that runs the test, or the message would
  // give a name instead.
  ASSERT_EQ(chown((w + "/stray-0").c_str(), 54321, 54321), 0);
  std::ofstream(w + "/plain") << "";
  // Its target is the account's socket, which has a refusal of its own. The answer "no Wayland
  // display" therefore shows that the link is not followed.
  ASSERT_EQ(symlink((w + "/acc-0").c_str(), (w + "/link").c_str()), 0);
  // The rows with a command in a name would create this file if a shell ever read the name.
  const std::string touched = b + "/touched";

  const std::vector<std::string> base = {"PATH=/usr/bin:/bin"};
  const std::vector<std::string> acc = {"--account", "nobody"};
  // Takes the first list by value, so base, acc and x stay unchanged from row to row.
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::vector<std::string> x = with(acc, {"--display", ":0"});
  // The field says holds a part of the message, at times only its beginning. In the row "an empty
  // display" DISPLAY is :0, but the empty option wins over it and leaves no display.
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string says;
  } cases[] = {
      {"no display", with(acc, {data, desk}), base, "no display: give --display or set DISPLAY (or --wayland-display)"},
      {"an empty display", with(acc, {"--display", "", data, desk}), with(base, {"DISPLAY=:0"}), "no display:"},
      {"a display name with a command in it", with(acc, {"--display", ":0;touch " + touched, data, desk}), base,
       "not a display name: :0;touch " + touched},
      {"a display from the environment that is no name", with(acc, {data, desk}), with(base, {"DISPLAY=$(id)"}),
       "not a display name: $(id)"},
      {"an account that does not exist", {"--display", ":0", "--account", "no-such-account", data, desk}, base,
       "no account 'no-such-account' (the bring-up makes it: useradd --system no-such-account)"},
      {"root as the account", {"--display", ":0", "--account", "root", data, desk}, base,
       "the account 'root' must not be root"},
      {"root by number", {"--display", ":0", "--account", "0", data, desk}, base, "the account '0' must not be root"},
      {"no data folder", with(x, {b + "/none", desk}), base, "no data folder " + b + "/none (make one with acsinit)"},
      {"a data folder that is a link", with(x, {b + "/datalink", desk}), base, "no data folder " + b + "/datalink"},
      {"a data folder that is a file", with(x, {desk, desk}), base, "no data folder " + desk},
      {"a data folder others may read", with(x, {open_data, desk}), base,
       "the data folder " + open_data + " must belong to 'nobody' with mode 0700: chown -R nobody: '" + open_data +
           "' && chmod 700 '" + open_data + "'"},
      {"a data folder of root's", with(x, {root_data, desk}), base, "the data folder " + root_data + " must belong"},
      {"no program", with(x, {data, b + "/none/desk"}), base, "no program " + b + "/none/desk"},
      {"a program that does not run", with(x, {data, b + "/still"}), base, "no program " + b + "/still"},
      {"a program the person owns", with(x, {data, b + "/mine"}), base,
       b + "/mine must belong to root and be writable by root only"},
      {"a program others may write", with(x, {data, b + "/writable"}), base,
       b + "/writable must belong to root and be writable by root only"},
      {"a program in a folder anybody may write", with(x, {data, b + "/open/desk"}), base,
       "the folder " + b + "/open must belong to root and be writable by root only (it holds " + b + "/open/desk)"},
      {"a program the account cannot reach", with(x, {data, b + "/closed/desk"}), base,
       "the account 'nobody' cannot run " + b + "/closed/desk (a folder on its way closed to it?)"},
      {"a Wayland name with a command in it", with(acc, {"--wayland-display", "w;touch " + touched, data, desk}), base,
       "not a Wayland display name: w;touch " + touched},
      {"a Wayland name without a runtime folder", with(acc, {"--wayland-display", "wayland-0", data, desk}), base,
       "the Wayland display wayland-0 is a name without XDG_RUNTIME_DIR: give the socket's path"},
      {"a Wayland name in the runtime folder", with(acc, {"--wayland-display", "none-0", data, desk}),
       with(base, {"XDG_RUNTIME_DIR=" + w}), "no Wayland display at " + w + "/none-0 (is the compositor running"},
      {"a Wayland display that is a plain file", with(acc, {"--wayland-display", w + "/plain", data, desk}), base,
       "no Wayland display at " + w + "/plain"},
      {"a link to a Wayland socket", with(acc, {"--wayland-display", w + "/link", data, desk}), base,
       "no Wayland display at " + w + "/link"},
      {"a Wayland socket of root's", with(acc, {"--wayland-display", w + "/root-0", data, desk}), base,
       "the Wayland display " + w + "/root-0 belongs to root, not to a person: give the socket of the person's own session"},
      {"a Wayland socket of the account's", with(acc, {"--wayland-display", w + "/acc-0", data, desk}), base,
       "the Wayland display " + w + "/acc-0 belongs to nobody, not to a person"},
      {"a Wayland socket of no account", with(acc, {"--wayland-display", w + "/stray-0", data, desk}), base,
       "the Wayland display " + w + "/stray-0 belongs to uid 54321, which is no account"},
  };
  for (const auto& c : cases) {
    // No user is given, so the launcher keeps the test's root and gets past its first check.
    const Result r = run(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    // rfind with position 0 tries only the start of the text, so 0 means that the message begins
    // with the launcher's name.
    EXPECT_EQ(r.err.rfind("acsdesk-session: ", 0), 0u) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    // One newline means one message: the launcher stops at the first refusal, and no tool it might
    // call adds lines.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": one line: " << r.err;
  }
  // Checked once after all rows, since a command run by any of them would leave the file behind.
  EXPECT_NE(access(touched.c_str(), F_OK), 0) << "a name ran a command";
}

}  // namespace
