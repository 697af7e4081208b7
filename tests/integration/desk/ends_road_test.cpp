// Every road out of an administrator's session through the real acsdesk on a real drive ends it
// in order: a signal (SIGTERM, SIGINT, SIGHUP), a signal while the logout's notice shows, a lost X
// display, a host that went away and came back. Each leaves the grid saved to users.lst, both
// administrator copies encrypted, the logout line written, the drive locked and its folders
// hidden; other programs (cat, sh) check the drive.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "acsdesk/core/encrypt.h"
#include "acsdesk/core/file_routines.h"
#include "road_fixture.h"
#include "tests/support/temp_dir.h"

namespace road {
namespace {

using namespace std::chrono_literals;
using testing_support::read_bytes;
using testing_support::write_bytes;

template <class F>
void in_folder(const fs::path& folder, F body) {
  const fs::path previous = fs::current_path();
  fs::current_path(folder);
  body();
  fs::current_path(previous);
}

// A private X server (Xvfb) with a window manager, for a program that must meet a display that
// goes away.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    server_ = fork();
    if (server_ == 0) {
      close(fds[0]);
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x1024x24",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The server writes its display's number once it takes connections.
    std::string number;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char c = 0;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    wm_ = fork();
    if (wm_ == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      setenv("DISPLAY", display_.c_str(), 1);
      execlp("openbox", "openbox", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~XServer() { stop(); }
  const std::string& display() const { return display_; }
  // The server ends, as a display that is switched off or a server that dies.
  void stop() {
    for (pid_t* pid : {&server_, &wm_}) {
      if (*pid <= 0) continue;
      kill(*pid, SIGTERM);
      int status = 0;
      waitpid(*pid, &status, 0);
      *pid = -1;
    }
  }

 private:
  pid_t server_ = -1, wm_ = -1;
  std::string display_;
};

bool has_program(const char* name) {
  return run({"sh", "-c", std::string("command -v ") + name + " >/dev/null"}).status == 0;
}

class EndsRoad : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(backing("DOCS"));
    write_bytes(backing("DOCS/PLAN.TXT"), "the plan\n");
    fs::create_directories(backing("PUBLIC"));
    write_bytes(backing("PUBLIC/README.TXT"), "for everybody\n");
    make_data_folder("admin", "s3cret");
    // An event log with a line in it, so that its administrator copy is not empty.
    write_bytes(data("stats/stats.log"), "01.01.2027 10:00:00 a line of an earlier day\r\n");
    start_host();
  }

  // The administrator logged in, with petrov added in the grid and not yet saved; the copies as
  // the housekeeping left them (in clear) noted.
  void admin_session_with_an_added_account(const std::string& display = "") {
    const Outcome start = start_desk(display);
    ASSERT_EQ(start.error, "") << desk_log();
    ASSERT_EQ(start.boxes, std::vector<Box>{});
    log_in("admin", "s3cret");
    ASSERT_TRUE(can_read("PUBLIC/README.TXT"));
    users_copy_ = read_bytes(data("users/users_admin.lst"));
    log_copy_ = read_bytes(data("stats/stats_admin.log"));
    ASSERT_EQ(users_copy_, read_bytes(data("users/users.lst")));
    quietly({"click", kAdmin, "Добавить"});
    quietly({"active", kAddUser});
    quietly({"type", kAddUser, "Имя", "petrov"});
    quietly({"type", kAddUser, "Пароль", "pw12"});
    quietly({"type", kAddUser, "Повторите пароль", "pw12"});
    quietly({"type", kAddUser, "Ответ 1", "Мурка"});
    quietly({"type", kAddUser, "Ответ 2", "Тула"});
    quietly({"click", kAddUser, "OK"});
    ASSERT_EQ(desk_->order({"cell", kAdmin, "2", "0"}).answer, "petrov");
  }

  // What every road out of that session must leave.
  void expect_session_ended_in_order() {
    // The grid, saved.
    std::vector<std::string> names;
    in_folder(data(), [&] {
      load_users();
      for (const user& u : globals::user_list) names.push_back(u.username);
    });
    EXPECT_EQ(names, (std::vector<std::string>{"admin", "petrov"}));
    // Both copies encrypted under the stored keys.
    in_folder(data(), [] { load_keys(); });
    const std::pair<const char*, std::string> copies[] = {{"users/users_admin.lst", users_copy_},
                                                          {"stats/stats_admin.log", log_copy_}};
    for (const auto& [copy, plain] : copies) {
      SCOPED_TRACE(copy);
      EXPECT_NE(read_bytes(data(copy)), plain);
      decrypt_file(data(copy).string(), (dir_ / "plain.out").string());
      EXPECT_EQ(read_bytes(dir_ / "plain.out"), plain);
    }
    // One logout line, the last.
    const std::vector<std::string> lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(" Пользователь admin вышел из системы"), std::string::npos);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find(" вышел из системы") != std::string::npos; }),
              1);
    // The drive locked for every other program, its folders and the data folders hidden.
    EXPECT_FALSE(can_read("PUBLIC/README.TXT"));
    EXPECT_FALSE(can_append("DOCS/PLAN.TXT"));
    for (const fs::path& p : {backing("DOCS"), backing("PUBLIC"), data("keys"), data("stats"), data("users")}) {
      EXPECT_TRUE(hidden(p)) << p;
    }
  }

  std::string users_copy_, log_copy_;
};

class SignalRoad : public EndsRoad, public ::testing::WithParamInterface<int> {};

TEST_P(SignalRoad, EndsTheAdministratorsSessionInOrderAndTheProgramWithANonZeroStatus) {
  admin_session_with_an_added_account();
  ASSERT_EQ(kill(desk_->pid(), GetParam()), 0);
  EXPECT_EQ(desk_->wait_end(), 128 + GetParam());
  expect_session_ended_in_order();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalRoad, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& param_info) {
                           return std::string(param_info.param == SIGTERM  ? "SIGTERM"
                                              : param_info.param == SIGINT ? "SIGINT"
                                                                           : "SIGHUP");
                         });

TEST_F(EndsRoad, ASignalWhileTheLogoutsNoticeShowsLeavesNoCopyInClear) {
  admin_session_with_an_added_account();
  bool encrypted_under_notice = false;
  const Outcome logout = desk_->order({"menu", kAdmin, "Выход"}, [&](const Box& box) {
    if (!(box == kFarewell)) return;
    encrypted_under_notice = read_bytes(data("users/users_admin.lst")) != users_copy_ &&
                             read_bytes(data("stats/stats_admin.log")) != log_copy_;
    kill(desk_->pid(), SIGTERM);
  });
  EXPECT_EQ(logout.error, "");
  EXPECT_TRUE(encrypted_under_notice);
  EXPECT_EQ(desk_->wait_end(), 128 + SIGTERM);
  expect_session_ended_in_order();
}

// The display goes: its server stops, or another client of the display closes acsdesk's
// connection (xkill on its window, which X11 lets any client do).
enum class DisplayLoss { server_stops, xkill };

class LostDisplay : public EndsRoad, public ::testing::WithParamInterface<DisplayLoss> {};

TEST_P(LostDisplay, EndsTheSessionInOrder) {
  for (const char* program : {"Xvfb", "openbox", "xkill", "xdotool"}) {
    if (!has_program(program)) GTEST_SKIP() << program << " is not installed";
  }
  XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  admin_session_with_an_added_account(x.display());
  if (GetParam() == DisplayLoss::server_stops) {
    x.stop();
  } else {
    const Ran killed = run({"sh", "-c", "DISPLAY=\"$1\" xkill -id \"$(DISPLAY=\"$1\" xdotool search --pid \"$2\" | head -n 1)\"",
                            "sh", x.display(), std::to_string(desk_->pid())});
    ASSERT_EQ(killed.status, 0) << killed.out;
  }
  // The window system's layer exits the program (with status 1) once it meets the lost display.
  const int status = desk_->wait_end();
  EXPECT_NE(status, 0);
  EXPECT_LT(status, 128) << "ended by a signal";
  expect_session_ended_in_order();
  EXPECT_NE(desk_log().find("The X11 connection broke"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ways, LostDisplay, ::testing::Values(DisplayLoss::server_stops, DisplayLoss::xkill),
                         [](const auto& param_info) {
                           return std::string(param_info.param == DisplayLoss::xkill ? "xkill" : "server_stops");
                         });

TEST_F(EndsRoad, AHostThatWentAwayEndsTheSessionAndTheProtectionComesBackWithIt) {
  admin_session_with_an_added_account();
  stop_host();
  // The program tells of it once, on its own (the next order finds the message open).
  std::vector<Box> boxes;
  ASSERT_NO_FATAL_FAILURE(wait_for_unasked_boxes(boxes));
  EXPECT_EQ(boxes, std::vector<Box>{kChannelLost});
  EXPECT_EQ(desk_->order({"windows"}).answer, kMain);

  // The host comes back, locked from its start; the program finds its driver again and runs its
  // start-up protection on its own, which hides the drive's folders anew.
  start_host();
  EXPECT_FALSE(can_read("PUBLIC/README.TXT"));
  EXPECT_TRUE(become_hidden({"DOCS", "PUBLIC"}));
  expect_session_ended_in_order();
  // Said once only; and a login works again on the new channel.
  const Outcome o = desk_->order({"windows"});
  EXPECT_EQ(o.boxes, std::vector<Box>{});
  log_in("admin", "s3cret");
  EXPECT_TRUE(can_read("PUBLIC/README.TXT"));
}

}  // namespace
}  // namespace road
