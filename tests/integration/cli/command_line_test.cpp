// The command lines of acsifs, acsmon, acsctl, acsinit, acsifs-removable and the launcher
// acsdesk-session, run as the real programs: a wrong command line gets its reason and the way to the help on two lines of standard
// error and the status 2 (never the whole help); --version and --help answer on standard output.
// Nothing here needs a host, a socket, a display or root: the socket named for the programs leads
// nowhere, there is no display, and the folders given to acsifs do not exist, so a command line
// taken by mistake fails otherwise than with 2 and mounts or opens nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

struct Result {
  int status = -1;  // the exit status, or -1 when the program did not exit
  std::string out, err;
};

// Runs the program with the arguments in the current folder, standard input empty, and reads
// both of its outputs until it ends.
Result run(const std::string& program, const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    setenv("ACS_DEVICE_SOCKET", "/nonexistent/acs-command-line-test.sock", 1);
    unsetenv("DISPLAY");  // a launcher that took a wrong command line still opens no display
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Result r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open_ends = 2;
  while (open_ends > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_ends;
      }
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

struct Program {
  const char* name;
  const char* path;
};

const Program kPrograms[] = {
    {"acsifs", ACSIFS},   {"acsmon", ACSMON}, {"acsctl", ACSCTL}, {"acsinit", ACSINIT},
    {"acsifs-removable", ACSIFS_REMOVABLE},
};
// The launcher of acsdesk: its command line is read before it asks for root. It has no --version.
const Program kLauncher = {"acsdesk-session", ACSDESK_SESSION};

std::string shown(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += " '" + a + "'";
  return line;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

class CommandLine : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;  // the current folder: acsinit would make its folder here
};

TEST_F(CommandLine, AWrongCommandLineGetsItsReasonAndTheWayToTheHelp) {
  const std::string b = "/nonexistent/backing", m = "/nonexistent/A";
  struct Case {
    const Program& program;
    std::vector<std::string> args;
    std::string reason;  // a piece of the first line
  } cases[] = {
      // acsifs: the folders, its settings and their values, the mount options.
      {kPrograms[0], {}, "missing the backing folder and the mount point"},
      {kPrograms[0], {b}, "missing the mount point after " + b},
      {kPrograms[0], {b, m, "/third"}, "unexpected argument /third"},
      {kPrograms[0], {b, m, "--frobnicate"}, "unknown option --frobnicate"},
      {kPrograms[0], {"-x", b, m}, "unknown option -x"},
      {kPrograms[0], {b, m, "--drive"}, "option --drive needs a value"},
      {kPrograms[0], {b, m, "-l"}, "option -l needs a value"},
      {kPrograms[0], {b, m, "-o"}, "option -o needs a value"},
      {kPrograms[0], {b, m, "--help=yes"}, "option --help takes no value"},
      {kPrograms[0], {"-o", "frobnicate", b, m}, "unknown mount option: frobnicate"},
      {kPrograms[0], {"-o", "auto_unmount", b, m}, "auto_unmount is not allowed"},
      {kPrograms[0], {"--threads", "0", b, m}, "bad thread count: 0"},
      {kPrograms[0], {"--owner", "no-such-user-here", b, m}, "unknown user: no-such-user-here"},
      // acsmon: getopt's own words for a wrong option, acsmon's for a wrong value.
      {kPrograms[1], {"-x"}, "invalid option -- 'x'"},
      {kPrograms[1], {"--frobnicate"}, "unrecognized option '--frobnicate'"},
      {kPrograms[1], {"--time"}, "option '--time' requires an argument"},
      {kPrograms[1], {"--json=yes"}, "option '--json' doesn't allow an argument"},
      {kPrograms[1], {"--time", "hours"}, "--time takes ticks or clock, not hours"},
      {kPrograms[1], {"-i", "0"}, "--interval takes 1 to 60000 milliseconds, not 0"},
      {kPrograms[1], {"-i", "5x"}, "--interval takes 1 to 60000 milliseconds, not 5x"},
      {kPrograms[1], {"extra"}, "unexpected argument extra"},
      // acsctl: its commands come on standard input, never as arguments.
      {kPrograms[2], {"-x"}, "invalid option -- 'x'"},
      {kPrograms[2], {"--socket"}, "option '--socket' requires an argument"},
      {kPrograms[2], {"start"}, "unexpected argument start (the commands come on standard input"},
      // acsinit: the folder and the name, nothing more.
      {kPrograms[3], {}, "missing the data folder and the administrator's name"},
      {kPrograms[3], {"--password-stdin", "data"}, "missing the administrator's name after data"},
      {kPrograms[3], {"data", "admin", "more"}, "unexpected argument more"},
      {kPrograms[3], {"--verbose", "data", "admin"}, "unrecognized option '--verbose'"},
      {kPrograms[3], {"--password-stdin=yes", "data", "admin"}, "doesn't allow an argument"},
      // acsifs-removable: a command, its device, the settings file.
      {kPrograms[4], {}, "missing the command: match, or serve DEVICE"},
      {kPrograms[4], {"-x"}, "unknown option -x"},
      {kPrograms[4], {"match", "--frobnicate"}, "unknown option --frobnicate"},
      {kPrograms[4], {"frob"}, "unknown command frob"},
      {kPrograms[4], {"match", "sdb1"}, "unexpected argument sdb1 (match takes none)"},
      {kPrograms[4], {"serve"}, "serve needs the DEVICE"},
      {kPrograms[4], {"serve", "sdb1", "sdc1"}, "unexpected argument sdc1 (serve takes one DEVICE)"},
      {kPrograms[4], {"match", "--config"}, "--config needs the settings file"},
      {kPrograms[4], {"--config=", "match"}, "--config needs the settings file"},
      // acsdesk-session: the data folder and, at most, the program.
      {kLauncher, {}, "missing the data folder"},
      {kLauncher, {"--display"}, "--display needs a value"},
      {kLauncher, {"--socket", "/s", "--log"}, "--log needs a value"},
      {kLauncher, {"--frobnicate", "data"}, "unknown option --frobnicate"},
      {kLauncher, {"data", "/usr/bin/acsdesk", "extra"}, "unexpected argument extra"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.program.name) + shown(c.args);
    const Result r = run(c.program.path, c.args);
    EXPECT_EQ(r.status, 2) << what << ":\n" << r.err;
    EXPECT_EQ(r.out, "") << what;
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << what << ":\n" << r.err;
    EXPECT_EQ(r.err.back(), '\n') << what;
    EXPECT_EQ(lines[0].rfind(std::string(c.program.name) + ": ", 0), 0u) << what << ": " << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << what << ": " << lines[0];
    EXPECT_EQ(lines[1], "Try '" + std::string(c.program.name) + " --help' for more information.") << what;
  }
  // Nothing was made where acsinit was run.
  EXPECT_TRUE(testing_support::names_in(dir_.path()).empty());
}

TEST_F(CommandLine, EachProgramAnswersVersionAndHelpOnStandardOutput) {
  for (const Program& p : kPrograms) {
    for (const char* option : {"--version", "-V"}) {
      const Result r = run(p.path, {option});
      EXPECT_EQ(r.status, 0) << p.name << " " << option << ": " << r.err;
      EXPECT_EQ(r.err, "") << p.name << " " << option;
      const std::vector<std::string> lines = lines_of(r.out);
      ASSERT_FALSE(lines.empty()) << p.name << " " << option;
      EXPECT_EQ(lines[0], std::string(p.name) + " " + ACS_VERSION) << p.name << " " << option;
    }
    for (const char* option : {"--help", "-h"}) {
      const Result r = run(p.path, {option});
      EXPECT_EQ(r.status, 0) << p.name << " " << option << ": " << r.err;
      EXPECT_EQ(r.err, "") << p.name << " " << option;
      EXPECT_EQ(r.out.find("Usage: "), 0u) << p.name << " " << option << ":\n" << r.out;
      EXPECT_NE(r.out.find("--version"), std::string::npos) << p.name << ": the help lists the option";
      // Every line but the first (which may name the program by its whole path) fits a terminal.
      const std::vector<std::string> lines = lines_of(r.out);
      for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_LE(lines[i].size(), 80u) << p.name << ": a line wider than a terminal: " << lines[i];
    }
  }
}

}  // namespace
