// acsdesk's command line, on a machine without a display: the help and the version are answered
// before Qt looks for one, and a wrong command line is refused with its reason, status 2.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

struct Ran {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs acsdesk with the arguments in an environment with no display of any kind: no DISPLAY, no
// WAYLAND_DISPLAY, no QT_QPA_PLATFORM.
Ran run_acsdesk(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv_text = {ACSDESK};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  std::string lang = "LC_ALL=C.UTF-8";
  char* envp[] = {path.data(), lang.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Ran r;
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(p, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(p[i].fd);
        p[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (open_count > 0) kill(pid, SIGKILL);
  for (auto& x : p)
    if (x.fd >= 0) close(x.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

TEST(DeskCommandLine, HelpAndVersionNeedNoDisplay) {
  struct Case {
    std::vector<std::string> args;
    std::string out_begins;
  };
  const Case cases[] = {
      {{"--help"}, "Usage: acsdesk [--help | --version]\n"},
      {{"-h"}, "Usage: acsdesk [--help | --version]\n"},
      {{"--version"}, "acsdesk " ACS_VERSION "\n"},
      {{"-V"}, "acsdesk " ACS_VERSION "\n"},
      // The first of the two asked for is answered.
      {{"--version", "--help"}, "acsdesk " ACS_VERSION "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Ran r = run_acsdesk(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, c.out_begins.size()), c.out_begins);
  }
  const Ran help = run_acsdesk({"--help"});
  for (const char* part : {"--version", "ACS_DEVICE_SOCKET", "Exit status"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(run_acsdesk({"--version"}).out, "acsdesk " ACS_VERSION "\n");
}

TEST(DeskCommandLine, AWrongCommandLineIsRefusedWithItsReason) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      {{"--verbose"}, "unknown option '--verbose'"},
      {{"-x"}, "unknown option '-x'"},
      // Qt's own options are not taken: acsdesk has no command line beyond its help and version.
      {{"-platform", "offscreen"}, "unknown option '-platform'"},
      {{"data"}, "unexpected argument 'data'"},
      {{"-"}, "unexpected argument '-'"},
      // A wrong argument beside the help is refused all the same.
      {{"--help", "--bogus"}, "unknown option '--bogus'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Ran r = run_acsdesk(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "acsdesk: " + c.reason + "\nTry 'acsdesk --help' for more information.\n");
  }
}

}  // namespace
