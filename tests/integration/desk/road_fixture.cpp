/*
 * Runs the desk program as a child process and talks to it over a socket pair in lines of
 * tab-separated fields: an order goes out as one line, and reports are read back until one of them
 * ends it. Boxes reported on the way are answered at once and returned with the order's outcome.
 * The test fixture builds on this with a guarded drive, and its order helpers use desk_ unchecked,
 * so start_desk must come before them. Checks of the drive run cat, ls and sh as separate
 * processes, so they show what another program may do there.
 */
#include "road_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/rtl/codepage.h"
#include "tests/integration/host/mount_fixture.h"

namespace road {

using namespace std::chrono_literals;

// GoogleTest picks this up to print boxes when a comparison of them fails.
std::ostream& operator<<(std::ostream& out, const Box& box) {
  return out << "[" << box.caption << "] " << box.text;
}

namespace {

// A field as the person writes it: \\, \t and \n stand for themselves.
std::string unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it stands.
    if (field[i] == '\\' && i + 1 < field.size()) {
      const char c = field[++i];
      out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Cuts at raw tabs first and unescapes each piece afterwards, so an escaped tab stays inside its
// field. An empty line still gives one empty field, which is why collect may read f[0] unchecked.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(unescape(line.substr(start, tab - start)));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// A program killed by SIGKILL (9) gives 128 + 9 = 137.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

// ---- Desk

Desk::Desk(const fs::path& program, const fs::path& working_folder, const std::string& device_socket,
           const fs::path& log, const std::string& display) {
  int pair[2];
  // On failure pid_ and channel_ stay -1, so every later order reports the program as ended.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = fork();
  if (pid_ == 0) {
    // The kernel kills the program when the thread that forked it dies, so a crashed test leaves
    // no desk running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The person's end of the channel is the only descriptor the program inherits.
    const int fd = dup(pair[1]);
    if (log_fd >= 0) {
      dup2(log_fd, 1);
      dup2(log_fd, 2);
    }
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    // 126 means the working folder could not be entered, 127 that the program could not be
    // executed; wait_end returns either as the exit status.
    if (chdir(working_folder.c_str()) != 0) _exit(126);
    setenv("ACS_PERSON_FD", std::to_string(fd).c_str(), 1);
    setenv("ACS_DEVICE_SOCKET", device_socket.c_str(), 1);
    if (display.empty()) {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
    } else {
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      setenv("DISPLAY", display.c_str(), 1);
    }
    const fs::path runtime = working_folder.parent_path() / "runtime";
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must drop its copy of the program's end, or a read on the channel would never see
  // the end of the stream after the program dies.
  close(pair[1]);
  if (log_fd >= 0) close(log_fd);
  channel_ = pair[0];
}

Desk::~Desk() {
  if (channel_ >= 0) close(channel_);
  // After wait_end pid_ is -1, so no signal goes to a process that may have taken over the number.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

bool Desk::read_line(std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    // Buffered lines are served before the channel is looked at, so reports that arrived just
    // before the program ended are still delivered.
    const std::size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    if (channel_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{channel_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll goes round again with the time left until the fixed deadline, not with a
    // fresh 60 s.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    const ssize_t n = read(channel_, buf, sizeof buf);
    if (n <= 0) {
      close(channel_);
      // The -1 is how collect tells an ended program from a silent one, for which the channel
      // stays open.
      channel_ = -1;
      continue;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

Outcome Desk::collect(const std::function<void(const Box&)>& on_box, bool until_ready) {
  Outcome outcome;
  std::string line;
  for (;;) {
    if (!read_line(line)) {
      if (channel_ < 0) {
        outcome.ended = true;
      } else {
        outcome.error = "no answer from the program within 60 s";
      }
      return outcome;
    }
    const std::vector<std::string> f = split(line);
    if (f[0] == "box") {
      Box box{f.size() > 1 ? f[1] : "", f.size() > 2 ? f[2] : ""};
      outcome.boxes.push_back(box);
      // The callback runs before "press" is sent, so the box is still open while the test looks
      // around.
      if (on_box) on_box(box);
      const std::string press = "press\n";
      if (channel_ < 0 || write(channel_, press.data(), press.size()) != static_cast<ssize_t>(press.size())) {
        outcome.ended = true;
        return outcome;
      }
    } else if (f[0] == (until_ready ? "ready" : "done")) {
      // Fields are joined again with tabs after unescaping: a report of done, a, b gives the
      // answer "a\tb".
      for (std::size_t i = 1; i < f.size(); ++i) outcome.answer += (i > 1 ? "\t" : "") + f[i];
      return outcome;
    } else if (f[0] == "error") {
      outcome.error = f.size() > 1 ? f[1] : "error";
      return outcome;
    } else if (f[0] == "ready") {
      // The first report of the program's start, once more after an order: not an answer.
    } else {
      outcome.error = "unexpected report: " + line;
      return outcome;
    }
  }
}

// Only here does "ready" end the wait; during an order it is passed over and "done" ends it.
Outcome Desk::ready() { return collect({}, true); }

Outcome Desk::order(const std::vector<std::string>& fields, const std::function<void(const Box&)>& on_box) {
  std::string line;
  // Fields are sent as given, without escaping, so a tab, newline or backslash inside one must
  // already be written as an escape.
  for (std::size_t i = 0; i < fields.size(); ++i) line += (i > 0 ? "\t" : "") + fields[i];
  line += '\n';
  if (channel_ < 0 || write(channel_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    Outcome ended;
    ended.ended = true;
    return ended;
  }
  return collect(on_box, false);
}

int Desk::wait_end() {
  if (pid_ <= 0) return -1;
  // Bounded: a program that does not end within 60 s is killed, and the test sees the signal.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Forgetting the pid makes running() false, and a second call answers -1.
  pid_ = -1;
  return exit_status(status);
}

// ---- helpers

std::uint32_t dos_attributes(const fs::path& path) {
  char buf[64] = {};
  // One byte is held back so the text stays zero-terminated. A missing attribute, or one longer
  // than 63 bytes, makes the call fail and counts as 0.
  const ssize_t n = getxattr(path.c_str(), "user.DOSATTRIB", buf, sizeof buf - 1);
  if (n <= 0) return 0;
  // Base 16 also accepts a 0x prefix: "0x22" gives 34, whose bit 0x02 marks the entry hidden.
  return static_cast<std::uint32_t>(std::strtoul(buf, nullptr, 16));
}

Ran run(const std::vector<std::string>& argv, const std::string& input) {
  const acs::test::RunResult r = acs::test::run(argv, input);
  return {r.status, r.out + r.err};
}

// ---- RoadTest

void RoadTest::SetUp() {
  const std::string why = acs::test::GuardedDrive::skip_reason();
  // A skipped test still reaches TearDown, with drive_ null and dir_ empty; hence the checks
  // there.
  if (!why.empty()) GTEST_SKIP() << why;
  // The program hides every folder around its working folder whose path holds one of the words
  // keys, stats or users: the temporary folder's random name must hold none.
  acs::test::DriveOptions options("acs-road");
  options.shunned_words = {"keys", "stats", "users"};
  options.log_name = "acsifs.log";
  drive_ = std::make_unique<acs::test::GuardedDrive>(options);
  dir_ = drive_->dir();
  backing_ = drive_->backing();
  mount_ = drive_->mount();
  data_ = dir_ / "work";
  socket_ = drive_->socket();
}

void RoadTest::TearDown() {
  // The desk goes before its host is stopped, and its log is printed before the drive object is
  // released.
  desk_.reset();
  if (drive_) stop_host();
  if (!dir_.empty()) {
    if (HasFailure()) std::cerr << "acsdesk printed:\n" << desk_log();
  }
  drive_.reset();
}

void RoadTest::start_host(acs::test::HostOptions options) {
  options.ends_with_caller = true;
  const std::string why = drive_->start_host(options);
  // FAIL leaves only this function; a test that must stop here wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  if (!why.empty()) FAIL() << why;
}

void RoadTest::stop_host() { drive_->stop_host(); }

void RoadTest::make_data_folder(const std::string& admin, const std::string& password) {
  // The password goes through standard input, so it does not show in the process list.
  const Ran r = run({ACSINIT, "--password-stdin", data_.string(), admin}, password + "\n");
  ASSERT_EQ(r.status, 0) << r.out;
}

Outcome RoadTest::start_desk(const std::string& display) {
  // On a restart the new program is forked before the assignment destroys the old Desk and kills
  // its program.
  desk_ = std::make_unique<Desk>(DESK_PROGRAM, data_, socket_, dir_ / "acsdesk.log", display);
  return desk_->ready();
}

void RoadTest::quietly(const std::vector<std::string>& order) {
  const Outcome o = desk_->order(order);
  ASSERT_EQ(o.error, "") << order[0];
  ASSERT_FALSE(o.ended) << order[0];
  EXPECT_EQ(o.boxes, std::vector<Box>{}) << order[0];
}

void RoadTest::log_in(const std::string& name, const std::string& password) {
  quietly({"menu", kMain, "Вход"});
  quietly({"active", kLogin});
  quietly({"type", kLogin, "Введите имя:", name});
  quietly({"type", kLogin, "Введите пароль:", password});
  quietly({"click", kLogin, "OK"});
}

std::string RoadTest::windows() { return desk_->order({"windows"}).answer; }

void RoadTest::wait_for_unasked_boxes(std::vector<Box>& boxes) {
  boxes.clear();
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       boxes.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    // Nothing reads the channel between orders, so an unasked box surfaces only in the outcome of
    // the next order.
    const Outcome o = desk_->order({"windows"});
    ASSERT_EQ(o.error, "");
    ASSERT_FALSE(o.ended) << desk_log();
    boxes = o.boxes;
  }
}

bool RoadTest::become_hidden(const std::vector<std::string>& rels) {
  const auto all_hidden = [&] {
    return std::all_of(rels.begin(), rels.end(), [&](const std::string& rel) { return hidden(backing(rel)); });
  };
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    if (all_hidden()) return true;
  }
  // One last look, in case the entries became hidden during the final sleep.
  return all_hidden();
}

std::vector<std::string> RoadTest::log_lines() const {
  std::vector<std::string> lines;
  std::ifstream in(data_ / "stats" / "stats.log", std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    // The lines end in CR LF and getline removes only the LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(rtl::ansi_to_utf8(line));
  }
  return lines;
}

std::string RoadTest::desk_log() const {
  // The log is opened for appending, so it holds the output of every start in this test.
  std::ifstream in(dir_ / "acsdesk.log", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool RoadTest::can_read(const std::string& rel) { return run({"cat", drive(rel).string()}).status == 0; }

bool RoadTest::can_append(const std::string& rel) {
  // The path is passed as $1 rather than pasted into the command, so blanks and quotes in it do no
  // harm. A success really adds a line "x" to the file.
  return run({"sh", "-c", "echo x >> \"$1\"", "sh", drive(rel).string()}).status == 0;
}

bool RoadTest::can_list(const std::string& rel) { return run({"ls", drive(rel).string()}).status == 0; }

std::vector<std::string> RoadTest::listing(const std::string& rel) {
  const Ran r = run({"ls", "-1A", drive(rel).string()});
  std::vector<std::string> names;
  // A refused listing looks the same as an empty folder; can_list tells them apart.
  if (r.status != 0) return names;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

}  // namespace road
