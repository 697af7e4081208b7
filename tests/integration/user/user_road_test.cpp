// A user's road through acsdesk on a real drive: acsifs with the real guard driver, a data folder
// made by acsinit with a user account beside its administrator, acsdesk offscreen driven through
// its windows, and other programs (cat, ls, sh) that check what the drive lets through while the
// session runs and after it has ended.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "acsdesk/core/file_routines.h"
#include "platform/rtl/codepage.h"
#include "tests/integration/desk/road_fixture.h"
#include "tests/support/temp_dir.h"

namespace road {
namespace {

using namespace std::chrono_literals;
using testing_support::read_bytes;
using testing_support::write_bytes;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class UserRoad : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped()) return;
    for (const char* folder : {"ivanov", "common", "other"}) fs::create_directories(backing(folder));
    for (const char* file :
         {"ivanov/free.txt", "ivanov/none.txt", "ivanov/ro.txt", "common/c.txt", "other/o.txt"}) {
      write_bytes(backing(file), std::string(file) + "\n");
    }
    watch_log_ = dir_ / "watch.log";
    setenv("ACS_WATCH_LOG", watch_log_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ACS_WATCH_LOG");
    RoadTest::TearDown();
  }

  // acsinit's folder with its administrator, and the account ivanov written beside it through
  // the program's own user database: home ivanov, allowed common, none.txt held without access,
  // ro.txt held read-only.
  void make_accounts() {
    make_data_folder("admin", "s3cret");
    const fs::path previous = fs::current_path();
    fs::current_path(data());
    load_users();
    user u;
    u.username = "ivanov";
    u.password = "pass";
    u.role = "user";
    u.home_path = "ivanov";
    u.questions = {0, 1, 2};
    u.answers = {"Мурка", "Тула", "Пушкин"};
    u.last_login = globals::user_list[0].last_login;
    u.allowed = {"common", "_"};
    u.allowed_files = {"none.txt", "ro.txt"};
    u.file1 = {"_", "_"};
    u.file2 = {"r", "_"};
    std::vector<user> users = globals::user_list;
    users.push_back(u);
    save_users(users, static_cast<int>(users.size()) - 1);
    std::ifstream questions(data("users/questions"), std::ios::binary);
    for (std::string line; std::getline(questions, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      questions_.push_back(rtl::ansi_to_utf8(line));
    }
    fs::current_path(previous);
  }

  // The challenge's tick, then the reply typed into its field and "OK". A function challenge
  // names a number the test cannot know: its label is found among the hundred it can have.
  Outcome reply_to_challenge(const std::string& question_reply, bool answer_rightly) {
    EXPECT_EQ(desk_->order({"tick", "Timer1"}).error, "");
    const Outcome question = desk_->order({"type", kChallenge, questions_.at(0), question_reply});
    if (question.error.empty()) return desk_->order({"click", kChallenge, "OK"});
    const Outcome help = desk_->order({"click", kChallenge, "Помощь"});
    EXPECT_EQ(help.boxes.size(), 1u) << help.error;
    const std::string value = help.boxes.empty() ? "" : help.boxes[0].text;
    for (int n = 0; n < 100; ++n) {
      const std::string label = "Введите значение функции от числа " + std::to_string(n);
      if (desk_->order({"type", kChallenge, label, answer_rightly ? value : "wrong"}).error.empty()) {
        return desk_->order({"click", kChallenge, "OK"});
      }
    }
    Outcome none;
    none.error = "no challenge posed";
    return none;
  }

  // The watcher reports the program has handled, of the kind ("write" or "attr").
  int handled(const std::string& kind) const {
    std::ifstream in(watch_log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == kind;
    return n;
  }
  bool wait_handled(const std::string& kind, int count) const {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(5ms)) {
      if (handled(kind) >= count) return true;
    }
    return false;
  }

  // What another program is told when it opens the file: "" when it may, else its error text.
  std::string refusal_of(const std::vector<std::string>& argv) {
    const Ran r = run(argv);
    return r.status == 0 ? "" : r.out;
  }
  std::string read_refusal(const std::string& rel) { return refusal_of({"cat", drive(rel).string()}); }
  std::string append_refusal(const std::string& rel) {
    return refusal_of({"sh", "-c", "echo x >> \"$1\"", "sh", drive(rel).string()});
  }

  // The event lines without their date-time.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const std::string& line : log_lines()) {
      const std::size_t first = line.find(' ');
      const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
      out.push_back(second == std::string::npos ? line : line.substr(second));
    }
    return out;
  }

  fs::path watch_log_;
  std::vector<std::string> questions_;
};

const std::string kIvanovIn = " Пользователь ivanov вошел в систему";
const std::string kIvanovOut = " Пользователь ivanov вышел из системы";
const std::string kIvanovWrote = " Пользователь ivanov совершил запись в файл";
const std::string kIvanovFailed = " Ошибка. Пользователь ivanov не прошел аутентификацию";
const std::string kAdminIn = " Пользователь admin вошел в систему";
const std::string kAdminOut = " Пользователь admin вышел из системы";
const char kDenied[] = "Permission denied";
const char kBusy[] = "Device or resource busy";

TEST_F(UserRoad, AUsersWholeSessionFromLoginToLogout) {
  make_accounts();
  start_host();
  const Outcome start = start_desk();
  ASSERT_EQ(start.error, "") << desk_log();
  EXPECT_EQ(start.boxes, std::vector<Box>{});

  // ---- The login: the user window, minimised; the main window gone.
  log_in("ivanov", "pass");
  EXPECT_EQ(windows(), std::string(kUser) + " (minimised)");
  EXPECT_EQ(events(), std::vector<std::string>{kIvanovIn});

  // ---- The guard in list mode: the home folder and the allowed folder pass, others do not.
  EXPECT_EQ(read_refusal("ivanov/free.txt"), "");
  EXPECT_EQ(read_refusal("common/c.txt"), "");
  EXPECT_EQ(append_refusal("common/c.txt"), "");
  EXPECT_PRED2(contains, read_refusal("other/o.txt"), kDenied);
  EXPECT_PRED2(contains, append_refusal("other/o.txt"), kDenied);
  EXPECT_PRED2(contains, refusal_of({"ls", drive("other").string()}), kDenied);
  EXPECT_EQ(read_bytes(backing("other/o.txt")), "other/o.txt\n");

  // ---- The held files: none.txt lets nobody in, ro.txt lets readers in and refuses writers.
  EXPECT_PRED2(contains, read_refusal("ivanov/none.txt"), kBusy);
  EXPECT_PRED2(contains, append_refusal("ivanov/none.txt"), kBusy);
  EXPECT_EQ(read_refusal("ivanov/ro.txt"), "");
  EXPECT_PRED2(contains, append_refusal("ivanov/ro.txt"), kBusy);
  EXPECT_EQ(read_bytes(backing("ivanov/ro.txt")), "ivanov/ro.txt\n");
  // Nor does moving the home folder take the held files away from their holds: the folder stays.
  EXPECT_PRED2(contains, refusal_of({"mv", drive("ivanov").string(), drive("common/ivanov").string()}), kBusy);
  EXPECT_PRED2(contains, refusal_of({"rmdir", drive("ivanov").string()}), kBusy);
  EXPECT_EQ(read_bytes(backing("ivanov/none.txt")), "ivanov/none.txt\n");
  EXPECT_FALSE(fs::exists(backing("common/ivanov")));
  EXPECT_PRED2(contains, read_refusal("ivanov/none.txt"), kBusy);

  // ---- Two appends to a file of the home folder: the first write of the run logs nothing, the
  // second one "write" line with the user's name.
  EXPECT_EQ(append_refusal("ivanov/free.txt"), "");
  ASSERT_TRUE(wait_handled("write", 1));
  EXPECT_EQ(events(), std::vector<std::string>{kIvanovIn});
  EXPECT_EQ(append_refusal("ivanov/free.txt"), "");
  ASSERT_TRUE(wait_handled("write", 2));
  EXPECT_EQ(events(), (std::vector<std::string>{kIvanovIn, kIvanovWrote}));
  EXPECT_EQ(read_bytes(backing("ivanov/free.txt")), "ivanov/free.txt\nx\nx\n");

  // ---- A challenge answered rightly: the dialog closes, nothing is logged, the session goes on.
  const Outcome answered = reply_to_challenge("Мурка", true);
  EXPECT_EQ(answered.error, "");
  EXPECT_EQ(windows(), std::string(kUser) + " (minimised)");
  EXPECT_EQ(events(), (std::vector<std::string>{kIvanovIn, kIvanovWrote}));
  EXPECT_EQ(read_refusal("ivanov/free.txt"), "");

  // ---- The logout: locked again, the files released, the "logout" line.
  const Outcome logout = desk_->order({"menu", kUser, "Выход"});
  ASSERT_EQ(logout.error, "");
  EXPECT_EQ(logout.boxes, std::vector<Box>{kFarewell});
  EXPECT_EQ(windows(), kMain);
  EXPECT_PRED2(contains, read_refusal("ivanov/free.txt"), kDenied);
  EXPECT_PRED2(contains, read_refusal("common/c.txt"), kDenied);
  EXPECT_EQ(events(), (std::vector<std::string>{kIvanovIn, kIvanovWrote, kIvanovOut}));

  // ---- The administrator's next session opens the file that was held without access.
  log_in("admin", "s3cret");
  EXPECT_EQ(windows(), std::string(kAdmin) + " (maximised)");
  // The logout closed the held files; the drive hears of a last close on its own time after it.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       contains(read_refusal("ivanov/none.txt"), kBusy) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(read_refusal("ivanov/none.txt"), "");
  EXPECT_EQ(append_refusal("ivanov/none.txt"), "");
  EXPECT_EQ(read_bytes(backing("ivanov/none.txt")), "ivanov/none.txt\nx\n");
  // The watchers still watch the last user's home folder, and a write is logged under the name
  // of the account logged in now.
  ASSERT_TRUE(wait_handled("write", 3));
  const Outcome admin_logout = desk_->order({"menu", kAdmin, "Выход"});
  EXPECT_EQ(admin_logout.boxes, std::vector<Box>{kFarewell});
  EXPECT_EQ(events(), (std::vector<std::string>{kIvanovIn, kIvanovWrote, kIvanovOut, kAdminIn,
                                                " Пользователь admin совершил запись в файл", kAdminOut}));
}

// How a challenge fails: a wrong reply, one left open until the next tick, "Cancel".
enum class Failing { wrong_reply, left_open, cancelled };

class FailedChallenge : public UserRoad, public ::testing::WithParamInterface<Failing> {};

TEST_P(FailedChallenge, EndsTheSessionWithAuthFailBeforeLogoutAndLocksTheDrive) {
  make_accounts();
  start_host();
  ASSERT_EQ(start_desk().error, "") << desk_log();
  log_in("ivanov", "pass");
  ASSERT_EQ(read_refusal("ivanov/free.txt"), "");

  Outcome failed;
  switch (GetParam()) {
    case Failing::wrong_reply: failed = reply_to_challenge("мурка", false); break;
    case Failing::left_open:
      ASSERT_EQ(desk_->order({"tick", "Timer1"}).error, "");
      failed = desk_->order({"tick", "Timer1"});
      break;
    case Failing::cancelled:
      ASSERT_EQ(desk_->order({"tick", "Timer1"}).error, "");
      failed = desk_->order({"click", kChallenge, "Cancel"});
      break;
  }
  ASSERT_EQ(failed.error, "");
  EXPECT_EQ(failed.boxes, std::vector<Box>{kFarewell});
  EXPECT_EQ(windows(), kMain);
  EXPECT_EQ(events(), (std::vector<std::string>{kIvanovIn, kIvanovFailed, kIvanovOut}));
  EXPECT_PRED2(contains, read_refusal("ivanov/free.txt"), kDenied);
  EXPECT_PRED2(contains, read_refusal("ivanov/none.txt"), kDenied);
  // The timer is off: another tick poses nothing.
  EXPECT_EQ(desk_->order({"tick", "Timer1"}).boxes, std::vector<Box>{});
  EXPECT_EQ(windows(), kMain);
}

INSTANTIATE_TEST_SUITE_P(Ways, FailedChallenge,
                         ::testing::Values(Failing::wrong_reply, Failing::left_open, Failing::cancelled),
                         [](const auto& param_info) {
                           switch (param_info.param) {
                             case Failing::wrong_reply: return std::string("wrong_reply");
                             case Failing::left_open: return std::string("left_open");
                             case Failing::cancelled: return std::string("cancelled");
                           }
                           return std::string("unknown");
                         });

// A signal that tells the program to end ends the user's session in order first: the grants go,
// the held files are released, the folders are hidden and the logout line is written, and the
// program exits with 128 + the signal.
TEST_F(UserRoad, ASignalEndsTheUsersSessionInOrder) {
  make_accounts();
  start_host();
  ASSERT_EQ(start_desk().error, "") << desk_log();
  log_in("ivanov", "pass");
  ASSERT_EQ(read_refusal("ivanov/free.txt"), "");
  ASSERT_PRED2(contains, read_refusal("ivanov/none.txt"), kBusy);
  ASSERT_EQ(kill(desk_->pid(), SIGTERM), 0);
  EXPECT_EQ(desk_->wait_end(), 128 + SIGTERM);
  EXPECT_EQ(events(), (std::vector<std::string>{kIvanovIn, kIvanovOut}));
  EXPECT_PRED2(contains, read_refusal("ivanov/free.txt"), kDenied);
  EXPECT_PRED2(contains, read_refusal("common/c.txt"), kDenied);
  EXPECT_NE(dos_attributes(backing("ivanov")) & 0x02, 0u);
  EXPECT_NE(dos_attributes(backing("common")) & 0x02, 0u);
}

// The data folder on a disk of its own (a small tmpfs) that fills up during a session.
class FullDiskRoad : public UserRoad {
 protected:
  void SetUp() override {
    UserRoad::SetUp();
    if (IsSkipped()) return;
    disk_ = dir_ / "disk";
    fs::create_directories(disk_);
    if (mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
    data_ = disk_ / "work";
  }
  void TearDown() override {
    desk_.reset();
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    UserRoad::TearDown();
  }

  // Fills the disk: the event log is first padded with a line to the end of its last page, so
  // that no line more fits anywhere.
  void fill_the_disk() {
    const fs::path log = data("stats/stats.log");
    const auto size = static_cast<std::size_t>(fs::file_size(log));
    std::size_t pad = (4096 - size % 4096) % 4096;
    if (pad < 2) pad += 4096;
    {
      std::ofstream out(log, std::ios::binary | std::ios::app);
      out << std::string(pad - 2, 'x') << "\r\n";
      ASSERT_TRUE(out.good());
    }
    const int fd = ::open(data("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(65536, 'f');
    for (std::size_t n = chunk.size(); n > 0;) {
      if (::write(fd, chunk.data(), n) < 0) {
        ASSERT_EQ(errno, ENOSPC);
        n /= 2;
      }
    }
    ::close(fd);
  }

  fs::path disk_;
  bool mounted_ = false;
};

// With the data folder's disk full, a challenge left open until the next tick still ends the
// session: the drive is locked first, and then each line that cannot be written says "Disk full".
TEST_F(FullDiskRoad, AnUnansweredChallengeLocksTheDriveAndThenSaysTheDiskIsFull) {
  make_accounts();
  start_host();
  ASSERT_EQ(start_desk().error, "") << desk_log();
  log_in("ivanov", "pass");
  ASSERT_EQ(read_refusal("ivanov/free.txt"), "");
  fill_the_disk();
  const std::string log_before = read_bytes(data("stats/stats.log"));
  ASSERT_EQ(desk_->order({"tick", "Timer1"}).error, "");
  bool locked_at_first_box = false;
  const Outcome failed = desk_->order({"tick", "Timer1"}, [&](const Box&) {
    if (!locked_at_first_box) locked_at_first_box = contains(read_refusal("ivanov/free.txt"), kDenied);
  });
  ASSERT_EQ(failed.error, "");
  EXPECT_EQ(failed.boxes, (std::vector<Box>{{"", "Disk full"}, kFarewell, {"", "Disk full"}}));
  EXPECT_TRUE(locked_at_first_box);
  EXPECT_EQ(windows(), kMain);
  EXPECT_PRED2(contains, read_refusal("ivanov/free.txt"), kDenied);
  EXPECT_PRED2(contains, read_refusal("common/c.txt"), kDenied);
  // No half line was left in the log.
  EXPECT_EQ(read_bytes(data("stats/stats.log")), log_before);
  // The challenge is over: another tick poses nothing.
  EXPECT_EQ(desk_->order({"tick", "Timer1"}).boxes, std::vector<Box>{});
}

}  // namespace
}  // namespace road
