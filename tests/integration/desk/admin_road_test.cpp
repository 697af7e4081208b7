// The administrator's road through acsdesk on a real drive, from the program's start to its exit:
// a data folder made by acsinit, acsifs with the real guard driver (loaded by acsdesk's own open of
// its device path), acsdesk offscreen driven through its windows, and other programs (cat, ls, sh)
// that check what the drive lets through in each state.
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "acsdesk/core/encrypt.h"
#include "acsdesk/core/file_routines.h"
#include "common/ctl_codes.h"
#include "platform/win32/device.h"
#include "road_fixture.h"
#include "tests/support/temp_dir.h"

namespace road {
namespace {

using namespace std::chrono_literals;
using testing_support::read_bytes;
using testing_support::write_bytes;

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Runs body with the data folder as the current folder, as acsdesk's units expect.
template <class F>
void in_folder(const fs::path& folder, F body) {
  const fs::path previous = fs::current_path();
  fs::current_path(folder);
  body();
  fs::current_path(previous);
}

class AdministratorRoad : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(backing("DOCS"));
    write_bytes(backing("DOCS/PLAN.TXT"), "the plan\n");
    fs::create_directories(backing("PUBLIC"));
    write_bytes(backing("PUBLIC/README.TXT"), "for everybody\n");
    write_bytes(backing("HIDDEN.TXT"), "hidden\n");
    ASSERT_EQ(setxattr(backing("HIDDEN.TXT").c_str(), "user.DOSATTRIB", "0x2", 3, 0), 0);
  }

  // "Выйти", and the question it asks answered with the name and password; an administrator's
  // answer ends the program. The dialog's first showing is waited for until it is active (its
  // activation reads the accounts); Qt's offscreen platform never activates a window shown again
  // after it was hidden, so a later showing is not.
  Outcome exit_as(const std::string& name, const std::string& password, bool first_showing = true) {
    quietly({"menu", kMain, "Выйти"});
    if (first_showing) quietly({"active", kLogin});
    quietly({"type", kLogin, "Введите имя:", name});
    quietly({"type", kLogin, "Введите пароль:", password});
    return desk_->order({"click", kLogin, "OK"});
  }

  // Once the driver is unloaded the drive passes everything straight through: hidden entries are
  // listed again. The host unloads it when it has seen the last holder's channel close, so this
  // waits for that (60 s at most).
  bool unloaded() {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
      if (has(listing(), "HIDDEN.TXT")) return true;
    }
    return false;
  }

  // The state of the drive and the folders as another program and the files see them.
  void expect_locked(const char* when) {
    const std::string before = read_bytes(backing("PUBLIC/README.TXT"));
    EXPECT_FALSE(can_read("PUBLIC/README.TXT")) << when;
    EXPECT_FALSE(can_append("PUBLIC/README.TXT")) << when;
    EXPECT_FALSE(can_read("DOCS/PLAN.TXT")) << when;
    EXPECT_EQ(read_bytes(backing("PUBLIC/README.TXT")), before) << when;
  }
  void expect_folders_hidden(bool is_hidden, const char* when) {
    for (const fs::path& p :
         {backing("DOCS"), backing("PUBLIC"), data("keys"), data("stats"), data("users")}) {
      EXPECT_EQ(hidden(p), is_hidden) << p << " " << when;
    }
    // Only the folders are hidden and shown: the file keeps its own attribute.
    EXPECT_TRUE(hidden(backing("HIDDEN.TXT"))) << when;
  }
};

TEST_F(AdministratorRoad, FromTheStartThroughASessionToTheExit) {
  make_data_folder("admin", "s3cret");
  const std::string first_users = read_bytes(data("users/users.lst"));
  start_host();

  // ---- The start: the driver loaded by acsdesk's own open, the drive locked, the folders hidden.
  const Outcome start = start_desk();
  ASSERT_EQ(start.error, "");
  ASSERT_FALSE(start.ended) << desk_log();
  EXPECT_EQ(start.boxes, std::vector<Box>{});  // no "driver not loaded"
  EXPECT_EQ(windows(), kMain);
  expect_locked("at start");
  expect_folders_hidden(true, "at start");
  // The locked root lists without hidden entries, and every folder of it is hidden now.
  EXPECT_EQ(listing(), std::vector<std::string>{});

  // ---- A wrong password: refused and logged, the dialog stays.
  quietly({"menu", kMain, "Вход"});
  quietly({"active", kLogin});
  quietly({"type", kLogin, "Введите имя:", "admin"});
  quietly({"type", kLogin, "Введите пароль:", "wrong1"});
  Outcome refused = desk_->order({"click", kLogin, "OK"});
  ASSERT_EQ(refused.error, "");
  EXPECT_EQ(refused.boxes, (std::vector<Box>{{"ошибка", "Неверное имя или пароль"}}));
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_NE(log_lines()[0].find(" Ошибка. Пользователь не прошел регистрацию"), std::string::npos);
  const std::string log_before_login = read_bytes(data("stats/stats.log"));
  expect_locked("after a refused login");

  // ---- The right password: the first administrator login's housekeeping runs on the folder
  // acsinit made without a single message (no error, the keys are fresh, no report is due).
  quietly({"type", kLogin, "Введите пароль:", "s3cret"});
  quietly({"click", kLogin, "OK"});
  EXPECT_EQ(windows(), std::string(kAdmin) + " (maximised)");
  // The copies were decrypted under acsinit's keys and made anew from the plain files.
  EXPECT_EQ(read_bytes(data("users/users_admin.lst")), first_users);
  EXPECT_EQ(read_bytes(data("stats/stats_admin.log")), log_before_login);
  ASSERT_EQ(log_lines().size(), 2u);
  EXPECT_NE(log_lines()[1].find(" Пользователь admin вошел в систему"), std::string::npos);

  // ---- The administrator session: the drive is open to every program, the folders shown. The
  // program showed them before it opened the drive: its own calls pass the locked drive.
  EXPECT_TRUE(can_read("PUBLIC/README.TXT"));
  EXPECT_TRUE(can_read("DOCS/PLAN.TXT"));
  EXPECT_TRUE(can_append("PUBLIC/README.TXT"));
  EXPECT_EQ(read_bytes(backing("PUBLIC/README.TXT")), "for everybody\nx\n");
  expect_folders_hidden(false, "in the session");
  const std::vector<std::string> open_root = listing();
  EXPECT_TRUE(has(open_root, "DOCS"));
  EXPECT_TRUE(has(open_root, "PUBLIC"));
  EXPECT_FALSE(has(open_root, "HIDDEN.TXT"));  // the driver still hides hidden entries

  // An account added through the add-user dialog goes into the grid only.
  quietly({"click", kAdmin, "Добавить"});
  quietly({"active", kAddUser});
  quietly({"type", kAddUser, "Имя", "petrov"});
  quietly({"type", kAddUser, "Пароль", "pw12"});
  quietly({"type", kAddUser, "Повторите пароль", "pw12"});
  quietly({"type", kAddUser, "Ответ 1", "Мурка"});
  quietly({"type", kAddUser, "Ответ 2", "Тула"});
  quietly({"type", kAddUser, "Разрешено 1", "PUBLIC"});
  quietly({"click", kAddUser, "OK"});
  EXPECT_EQ(desk_->order({"cell", kAdmin, "2", "0"}).answer, "petrov");
  EXPECT_EQ(desk_->order({"cell", kAdmin, "2", "2"}).answer, "petrov");  // the home folder
  EXPECT_EQ(read_bytes(data("users/users.lst")), first_users);

  // ---- The logout: the drive is locked before the farewell is shown; then the folders are hidden
  // by the program's own calls on the locked drive, the grid is saved and both copies encrypted.
  const std::string plain_users_copy = read_bytes(data("users/users_admin.lst"));
  const std::string plain_log_copy = read_bytes(data("stats/stats_admin.log"));
  bool locked_under_farewell = false;
  const Outcome logout = desk_->order({"menu", kAdmin, "Выход"}, [&](const Box& box) {
    if (box.text == "Вы вышли из системы") {
      locked_under_farewell = !can_read("PUBLIC/README.TXT") && !can_append("PUBLIC/README.TXT");
    }
  });
  ASSERT_EQ(logout.error, "");
  EXPECT_EQ(logout.boxes, (std::vector<Box>{{"", "Вы вышли из системы"}}));
  EXPECT_TRUE(locked_under_farewell);
  EXPECT_EQ(windows(), kMain);
  expect_locked("after the logout");
  expect_folders_hidden(true, "after the logout");
  EXPECT_EQ(listing(), std::vector<std::string>{});
  ASSERT_EQ(log_lines().size(), 3u);
  EXPECT_NE(log_lines()[2].find(" Пользователь admin вышел из системы"), std::string::npos);

  // users.lst holds the grid: the administrator and the new account, read as the program reads it.
  in_folder(data(), [] { load_users(); });
  ASSERT_EQ(globals::user_list.size(), 2u);
  EXPECT_EQ(globals::user_list[0].username, "admin");
  EXPECT_EQ(globals::user_list[0].role, "administrator");
  EXPECT_EQ(globals::user_list[1].username, "petrov");
  EXPECT_EQ(globals::user_list[1].role, "user");
  EXPECT_EQ(globals::user_list[1].home_path, "petrov");
  EXPECT_EQ(globals::user_list[1].allowed, (std::array<std::string, 2>{"PUBLIC", "_"}));
  EXPECT_TRUE(matches_stored(globals::user_list[1].password, "pw12"));
  EXPECT_TRUE(matches_stored(globals::user_list[1].answers[0], "Мурка"));

  // Both copies are encrypted under the keys of the key store, and decrypt to what they held.
  const std::string users_copy = read_bytes(data("users/users_admin.lst"));
  const std::string log_copy = read_bytes(data("stats/stats_admin.log"));
  EXPECT_NE(users_copy, plain_users_copy);
  EXPECT_NE(log_copy, plain_log_copy);
  EXPECT_EQ(users_copy.size(), 2 * plain_users_copy.size() + (plain_users_copy.size() % 2 ? 3 : 0));
  EXPECT_EQ(log_copy.size(), 2 * plain_log_copy.size() + (plain_log_copy.size() % 2 ? 3 : 0));
  in_folder(data(), [] { load_keys(); });
  decrypt_file(data("users/users_admin.lst").string(), (dir_ / "users.plain").string());
  decrypt_file(data("stats/stats_admin.log").string(), (dir_ / "log.plain").string());
  EXPECT_EQ(read_bytes(dir_ / "users.plain"), plain_users_copy);
  EXPECT_EQ(read_bytes(dir_ / "log.plain"), plain_log_copy);

  // ---- "Выйти" with the administrator's password: the drive opens, the folders are shown, the
  // program ends and with it the driver.
  const Outcome exit = exit_as("admin", "s3cret");
  EXPECT_EQ(exit.error, "");
  EXPECT_EQ(exit.boxes, std::vector<Box>{});
  EXPECT_EQ(desk_->wait_end(), 0);
  expect_folders_hidden(false, "after the exit");
  // With the program gone, the driver goes too.
  EXPECT_TRUE(unloaded());
  EXPECT_TRUE(can_read("HIDDEN.TXT"));
  EXPECT_TRUE(can_read("PUBLIC/README.TXT"));
}

// With the host up but no driver to load, the program says once that the drive is not guarded,
// and indeed nothing on it is refused.
TEST_F(AdministratorRoad, WithoutTheDriverTheProgramSaysTheDriveIsNotGuarded) {
  make_data_folder("admin", "s3cret");
  const fs::path no_modules = dir_ / "modules";
  fs::create_directory(no_modules);
  // The host starts only with a driver it could load; here the driver is gone after the start
  // of a host served open, which loads no driver before acsdesk opens it.
  fs::copy_file(fs::path(ACSENTRY_FOLDER) / "acsentry.vxd", no_modules / "acsentry.vxd");
  start_host(acs::test::HostOptions().served_open().from_modules(no_modules.string()));
  fs::remove(no_modules / "acsentry.vxd");

  const Outcome start = start_desk();
  ASSERT_EQ(start.error, "");
  EXPECT_EQ(start.boxes, (std::vector<Box>{{"ошибка", "Драйвер защиты не загружен: диск A: не защищен"}}));
  EXPECT_EQ(windows(), kMain);
  EXPECT_TRUE(can_read("PUBLIC/README.TXT"));
  EXPECT_TRUE(can_append("PUBLIC/README.TXT"));
  EXPECT_TRUE(has(listing(), "HIDDEN.TXT"));
  // The folders are hidden all the same.
  expect_folders_hidden(true, "without the driver");

  const Outcome exit = exit_as("admin", "s3cret");
  EXPECT_EQ(exit.error, "");
  EXPECT_EQ(desk_->wait_end(), 0);
  expect_folders_hidden(false, "after the exit");
}

// "Выйти" opens the drive before the program ends: with a second holder keeping the driver loaded
// after the program is gone, the driver is found in its open state, and its last close unloads it.
TEST_F(AdministratorRoad, ExitOpensTheDriveBeforeTheProgramEnds) {
  make_data_folder("admin", "s3cret");
  start_host();
  const Outcome start = start_desk();
  ASSERT_EQ(start.error, "");
  EXPECT_EQ(start.boxes, std::vector<Box>{});
  expect_locked("at start");

  setenv("ACS_DEVICE_SOCKET", socket_.c_str(), 1);
  win32::HANDLE holder =
      win32::CreateFile("\\\\.\\acsentry.vxd", 0, 0, nullptr, 0, win32::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(holder, win32::INVALID_HANDLE_VALUE) << win32::GetLastError();
  expect_locked("with a second holder");

  const Outcome exit = exit_as("admin", "s3cret");
  EXPECT_EQ(exit.error, "");
  EXPECT_EQ(exit.boxes, std::vector<Box>{});
  EXPECT_EQ(desk_->wait_end(), 0);
  // Still loaded, and open to every program.
  EXPECT_TRUE(can_read("PUBLIC/README.TXT"));
  EXPECT_TRUE(can_append("PUBLIC/README.TXT"));
  EXPECT_FALSE(has(listing(), "HIDDEN.TXT"));
  expect_folders_hidden(false, "after the exit");

  EXPECT_TRUE(win32::CloseHandle(holder));
  unsetenv("ACS_DEVICE_SOCKET");
  EXPECT_TRUE(unloaded());
}

// "Выйти" is the one item of the locked main window that opens the drive: it asks for an
// administrator's name and password first. While it asks, after a cancel and after a wrong
// answer, the drive stays locked and its folders hidden, each failure is one "login_fail" line,
// and the program goes on; only the administrator's answer opens the drive and ends the program.
TEST_F(AdministratorRoad, ExitAsksForAnAdministratorBeforeItOpensTheDrive) {
  make_data_folder("admin", "s3cret");
  start_host();
  const Outcome start = start_desk();
  ASSERT_EQ(start.error, "");
  ASSERT_EQ(start.boxes, std::vector<Box>{});
  const std::string fail_line = " Ошибка. Пользователь не прошел регистрацию";

  quietly({"menu", kMain, "Выйти"});
  quietly({"active", kLogin});
  EXPECT_NE(windows().find(kLogin), std::string::npos);
  expect_locked("while the question is open");
  expect_folders_hidden(true, "while the question is open");
  EXPECT_TRUE(log_lines().empty());

  quietly({"type", kLogin, "Введите имя:", "admin"});
  quietly({"click", kLogin, "Cancel"});
  EXPECT_EQ(windows(), kMain);
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_NE(log_lines()[0].find(fail_line), std::string::npos);
  expect_locked("after a cancel");
  expect_folders_hidden(true, "after a cancel");

  const Outcome wrong = exit_as("admin", "wrong1", false);
  ASSERT_EQ(wrong.error, "");
  EXPECT_FALSE(wrong.ended);
  EXPECT_EQ(wrong.boxes, (std::vector<Box>{{"ошибка", "Неверное имя или пароль"}}));
  ASSERT_EQ(log_lines().size(), 2u);
  EXPECT_NE(log_lines()[1].find(fail_line), std::string::npos);
  expect_locked("after a wrong answer");
  expect_folders_hidden(true, "after a wrong answer");
  EXPECT_TRUE(desk_->running());

  // The question still stands, with the name typed: the right password ends the program.
  quietly({"type", kLogin, "Введите пароль:", "s3cret"});
  const Outcome exit = desk_->order({"click", kLogin, "OK"});
  EXPECT_EQ(exit.error, "");
  EXPECT_EQ(exit.boxes, std::vector<Box>{});
  EXPECT_EQ(desk_->wait_end(), 0);
  EXPECT_EQ(log_lines().size(), 2u);
  expect_folders_hidden(false, "after the exit");
  EXPECT_TRUE(unloaded());
  EXPECT_TRUE(can_read("PUBLIC/README.TXT"));
}

// The main window's title-bar close ends the program and does nothing else: a second holder
// keeping the driver loaded finds the drive still locked and the folders still hidden.
TEST_F(AdministratorRoad, TitleBarCloseEndsTheProgramLeavingTheDriveLocked) {
  make_data_folder("admin", "s3cret");
  start_host();
  const Outcome start = start_desk();
  ASSERT_EQ(start.error, "");

  setenv("ACS_DEVICE_SOCKET", socket_.c_str(), 1);
  win32::HANDLE holder =
      win32::CreateFile("\\\\.\\acsentry.vxd", 0, 0, nullptr, 0, win32::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(holder, win32::INVALID_HANDLE_VALUE) << win32::GetLastError();

  const Outcome close = desk_->order({"close", kMain});
  EXPECT_EQ(close.error, "");
  EXPECT_EQ(close.boxes, std::vector<Box>{});
  EXPECT_EQ(desk_->wait_end(), 0);
  expect_locked("after the close");
  expect_folders_hidden(true, "after the close");

  // The last holder closing while the drive is locked keeps the driver and its state: the next
  // open finds it locked, and only opening the drive before the close unloads it.
  EXPECT_TRUE(win32::CloseHandle(holder));
  holder =
      win32::CreateFile("\\\\.\\acsentry.vxd", 0, 0, nullptr, 0, win32::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(holder, win32::INVALID_HANDLE_VALUE) << win32::GetLastError();
  expect_locked("after the last close");
  win32::DWORD returned = 0;
  EXPECT_TRUE(
      win32::DeviceIoControl(holder, acs::GUARD_OPEN_ALL, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_TRUE(win32::CloseHandle(holder));
  unsetenv("ACS_DEVICE_SOCKET");
  EXPECT_TRUE(unloaded());
  EXPECT_TRUE(can_read("PUBLIC/README.TXT"));
}

}  // namespace
}  // namespace road
